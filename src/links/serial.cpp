/*
 * Gives a serial port whose every operation fails or yields nothing: connecting, configuring and
 * opening return false, sends return 0 bytes, reads return false or an empty string, and isOpen is
 * false, so callers always see the port as closed.
 */
#include "links/serial.h"

bool serial_parseFormat(const std::string&, TlinkSerialFormat&) { return false; }
TlinkSerial::TlinkSerial() = default;
TlinkSerial::~TlinkSerial() = default;
bool TlinkSerial::connect(const std::string&) { return false; }
bool TlinkSerial::config(int, int, char, int, bool, bool) { return false; }
bool TlinkSerial::config(int, const TlinkSerialFormat&) { return false; }
bool TlinkSerial::open(const std::string&, int, const std::string&) { return false; }
void TlinkSerial::close() {}
bool TlinkSerial::isOpen() const { return false; }
bool TlinkSerial::instanceActive() { return false; }
// The text is fixed and does not depend on the error stored by setError.
std::string TlinkSerial::lastErrorDesc() const { return "port not open"; }
bool TlinkSerial::canWrite(int) { return false; }
bool TlinkSerial::canRead(int) { return false; }
int TlinkSerial::waitingData() { return 0; }
int TlinkSerial::sendBuffer(const void*, size_t, int) { return 0; }
int TlinkSerial::sendString(const std::string&, int) { return 0; }
bool TlinkSerial::recvByte(uint8_t&, int) { return false; }
std::string TlinkSerial::recvBufferEx(size_t, int) { return ""; }
std::string TlinkSerial::recvWaiting(size_t) { return ""; }
bool TlinkSerial::purge() { return false; }
bool TlinkSerial::purgeInput() { return false; }
std::string TlinkSerial::atCommand(const std::string&) { return ""; }
void TlinkSerial::setAtTimeout(int) {}
// Only the code is kept; no other method here reads it back.
void TlinkSerial::setError(int code) { lastError_ = code; }
bool TlinkSerial::pollFor(short, int) { return false; }
