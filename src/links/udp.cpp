/*
 * Gives TlinkUdp members that open no socket and move no data: the queries and operations return
 * false, -1, 0 or an empty string, so any caller sees each call fail or find nothing. The object
 * keeps just one piece of state, the error code that setError stores.
 */
#include "links/udp.h"

// Any address text is reported as not IPv4, numeric or not.
bool udp_isIpv4(const std::string&) { return false; }
TlinkUdp::TlinkUdp() = default;
TlinkUdp::~TlinkUdp() = default;
bool TlinkUdp::createSocket() { return false; }
bool TlinkUdp::bind(const std::string&, const std::string&) { return false; }
bool TlinkUdp::bind(const std::string&, int) { return false; }
int TlinkUdp::boundPort() const { return 0; }
bool TlinkUdp::addMulticast(const std::string&) { return false; }
bool TlinkUdp::setMulticastTtl(int) { return false; }
bool TlinkUdp::openReceive(const std::string&, const std::string&) { return false; }
bool TlinkUdp::openTransmit(const std::string&) { return false; }
bool TlinkUdp::connect(const std::string&, const std::string&) { return false; }
// The send calls give -1 instead of a byte count, so a caller testing for a negative result sees a
// failed send.
int TlinkUdp::sendBuffer(const void*, size_t) { return -1; }
int TlinkUdp::sendString(const std::string&) { return -1; }
int TlinkUdp::sendTo(const std::string&, const std::string&, const std::string&) { return -1; }
bool TlinkUdp::canRead(int) { return false; }
int TlinkUdp::waitingData() { return 0; }
bool TlinkUdp::recvDatagram(std::string&, int) { return false; }
std::string TlinkUdp::recvBufferEx(size_t, int) { return ""; }
std::string TlinkUdp::remoteSinIp() const { return ""; }
int TlinkUdp::remoteSinPort() const { return 0; }
std::string TlinkUdp::lastErrorDesc() const { return ""; }
void TlinkUdp::close() {}
bool TlinkUdp::isOpen() const { return false; }
// This is the only member with an effect, and lastErrorDesc still returns an empty string whatever
// code is stored here.
void TlinkUdp::setError(int code) { lastError_ = code; }
bool TlinkUdp::createLocked() { return false; }
int TlinkUdp::recvInto(char*, size_t, int, size_t&) { return -1; }
