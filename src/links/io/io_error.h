// The error space of the link I/O (serial ports, datagram and stream
// sockets): a code is either an errno value the system reported or one of
// the program's own codes below, and io_errorText gives the one text of
// each. The texts reach the operator in the sides' messages.
#pragma once
#include <string>

enum TioErr : int {
  kIoErrNotOpen = 9001,     // "port not open"
  kIoErrTimeout = 9002,     // "time-out"
  kIoErrBadConfig = 9003,   // "invalid port settings"
  kIoErrVanished = 9004,    // "device gone"
  kIoErrNoSocket = 9101,    // "socket not created"
  kIoErrBadAddress = 9102,  // "invalid address"
  kIoErrBadPort = 9103,     // "invalid port"
  kIoErrNoHost = 9104,      // "host not found"
  kIoErrNoDest = 9106,      // "no destination set"
  kIoErrTooLarge = 9107,    // "datagram larger than the buffer"
  kIoErrClosed = 9205,      // "connection closed"
  kIoErrStopped = 9206,     // "wait stopped"
  kIoErrTooLong = 9207,     // "line too long"
  kIoErrTls = 9301,         // "TLS error"
  kIoErrEarlyData = 9302,   // "unexpected data before the TLS handshake"
};

// The text of a code: "" for 0, the system's text for an errno value.
std::string io_errorText(int code);
// True for a code that says the system has no room left for a new object:
// no descriptor (EMFILE for the process, ENFILE for the system), no buffer
// or kernel memory. Such an opening is told to the operator with its reason.
bool io_isShortage(int code);
