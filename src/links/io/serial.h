// The serial port of the links: an own termios layer over a character device
// (a real line, a USB adapter or a pseudo-terminal).
//
// Every call is bounded in time: the timed reads and writes take their
// time-out in milliseconds and cap it at kSerialMaxWaitMs, so a thread that
// uses the port sees its command words at least once a second. The AT
// exchange waits for each reply line within the AT time-out (set by the
// caller, 1000 ms by default).
//
// Thread use: one thread may write while another reads (the two sides of a
// "_SHARE_" connection). The descriptor, its lock, the error state and the
// close are the descriptor base's (descriptor.h): a close ends the calls in
// progress at once. Errors: kIoErrNotOpen, kIoErrTimeout, kIoErrBadConfig,
// kIoErrVanished or an errno value.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "links/io/descriptor.h"

constexpr int kSerialMaxWaitMs = 1000;

// The line format "DATABITS-PARITY-STOPBITS[-SW][-HW]", e.g. "8-N-1" or
// "8-N-1-SW-HW".
struct TlinkSerialFormat {
  int dataBits = 8;      // 5..8
  char parity = 'N';     // N, E, O, M (mark) or S (space)
  int stopBits = 1;      // 1 or 2; "1.5" is taken as 2 (termios has no 1.5)
  bool softFlow = false; // XON/XOFF
  bool hardFlow = false; // RTS/CTS
};

// Parses a line format: three to five parts separated by "-"; data bits an
// integer, parity the first character of its part (upper-cased), stop bits
// "1", "1.5" or "2", then up to two flags "SW" and "HW" (any case). False for
// fewer than three or more than five parts, or a part that does not read.
// The parity letter and the data-bit range are checked when the port is
// configured, not here.
bool serial_parseFormat(const std::string& text, TlinkSerialFormat& out);

class TlinkSerial : public TioDescriptor {
 public:
  TlinkSerial();
  ~TlinkSerial() override;
  TlinkSerial(const TlinkSerial&) = delete;
  TlinkSerial& operator=(const TlinkSerial&) = delete;

  // Opens the device (no lock file, not the controlling terminal) and sets it
  // raw, 8-N-1, no flow control, 9600 baud, until config() changes it. False
  // with lastError set when it cannot be opened or is not a terminal.
  bool connect(const std::string& device);
  // Sets baud rate and line format. The baud rate must be one of the standard
  // rates (50 .. 4000000). False with lastError = kIoErrBadConfig for an
  // unsupported value, or the errno of a failed tcsetattr.
  bool config(int baud, int dataBits, char parity, int stopBits, bool softFlow, bool hardFlow);
  bool config(int baud, const TlinkSerialFormat& f);
  // connect + config in one; format as serial_parseFormat reads it.
  bool open(const std::string& device, int baud, const std::string& format = "8-N-1");
  // Closes the device; later calls fail with kIoErrNotOpen.
  void close() override;

  const std::string& device() const { return device_; }
  // True while the device is open and still there: false after the other end
  // of a pseudo-terminal closed, a USB adapter was pulled or the device node
  // vanished.
  bool instanceActive();

  // True when the port can take data within timeoutMs (capped).
  bool canWrite(int timeoutMs);
  // True when a byte can be read within timeoutMs (0 = no wait, capped); a
  // woken token ends the wait (false, kIoErrStopped).
  bool canRead(int timeoutMs, TwakeToken* wake = nullptr);
  // Bytes waiting in the input queue (0 on error).
  int waitingData();

  // Writes the bytes, waiting at most timeoutMs (capped) for the line to take
  // them; returns the count written (fewer on time-out or error, with
  // lastError set).
  int sendBuffer(const void* data, size_t n, int timeoutMs = kSerialMaxWaitMs);
  int sendString(const std::string& s, int timeoutMs = kSerialMaxWaitMs);
  // One byte within timeoutMs (capped). False on time-out
  // (kIoErrTimeout) or error.
  bool recvByte(uint8_t& b, int timeoutMs);
  // Up to n bytes: waits at most timeoutMs (capped) for the first, then takes
  // what arrives until n bytes are in or the time is up (or the token wakes).
  std::string recvBufferEx(size_t n, int timeoutMs, TwakeToken* wake = nullptr);
  // Whatever is waiting now, without a wait (at most n bytes).
  std::string recvWaiting(size_t n = 65536);
  // Discards the input and output queues. False on error.
  bool purge();
  // Discards the input queue only.
  bool purgeInput();

  // ---- AT exchange (modem links)

  // Sends cmd + CR, then reads reply lines (ended by CR or LF, empty lines
  // skipped), each within the AT time-out, until a line "OK" (success), a
  // line "ERROR", a time-out or a port error. Returns the reply lines other
  // than the echo of the command, each followed by CR LF ("OK" and "ERROR"
  // included). Calls are serialised by the port's AT mutex.
  std::string atCommand(const std::string& cmd);
  // The success flag of the last AT call.
  bool atResult() const { return atResult_.load(std::memory_order_acquire); }
  void setAtTimeout(int ms);
  int atTimeout() const { return atTimeoutMs_.load(std::memory_order_relaxed); }

  // The port's turn mutex: a link that runs a multi-step exchange (the modem
  // turn) holds it around its calls so the two sides never mix their steps.
  std::mutex& turnMutex() { return turnMutex_; }

 private:
  // Records errno of a failed read or write; a device error marks the line gone.
  void setIoError();
  // tcflush of one queue or both, with the error recorded.
  bool flushQueue(int queue);
  // Waits for the events on fd_ within ms; false on time-out or error.
  bool pollFor(short events, int ms, TwakeToken* wake = nullptr);

  std::string device_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> atResult_{false};
  std::atomic<int> atTimeoutMs_{1000};
  std::mutex atMutex_;
  std::mutex turnMutex_;
};
