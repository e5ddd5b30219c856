/*
 * Maps each io_error code to its operator text, falling back to the system's message for errno
 * values, and singles out the errno values that mean a resource shortage.
 */
#include "links/io/io_error.h"

#include <cerrno>
#include <system_error>

std::string io_errorText(int code) {
  switch (code) {
    case 0: return "";
    case kIoErrNotOpen: return "port not open";
    case kIoErrTimeout: return "time-out";
    case kIoErrBadConfig: return "invalid port settings";
    case kIoErrVanished: return "device gone";
    case kIoErrNoSocket: return "socket not created";
    case kIoErrBadAddress: return "invalid address";
    case kIoErrBadPort: return "invalid port";
    case kIoErrNoHost: return "host not found";
    case kIoErrNoDest: return "no destination set";
    case kIoErrTooLarge: return "datagram larger than the buffer";
    case kIoErrClosed: return "connection closed";
    case kIoErrStopped: return "wait stopped";
    case kIoErrTooLong: return "line too long";
    case kIoErrTls: return "TLS error";
    case kIoErrEarlyData: return "unexpected data before the TLS handshake";
    // Every other number, errno values included, gets the system's message for it.
    default: return std::system_category().message(code);
  }
}

bool io_isShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }
