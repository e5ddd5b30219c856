// The fixed texts of the device network: reply-line words, error lines and
// link messages, kept in one place. Spellings are the devices' and the
// operators' scripts' (they parse these lines), so they stay as they are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvtxt {

// Error lines of the decoder.
inline constexpr std::string_view kErrDimName = "ERR: wrong DIM name or type";
inline constexpr std::string_view kErrDecode = "ERR: decode error";
inline constexpr std::string_view kErrStartId = "ERR: wrong start ID";
inline constexpr std::string_view kErrStopId = "ERR: wrong stop ID";
inline constexpr std::string_view kErrPacketLength = "ERR: wrong packet lenght";
inline constexpr std::string_view kErrGetNuvErrorsCrc = "ERR: GETNUVERRORS wrong CRC";
inline constexpr std::string_view kErrUnknownPacket = "ERR: unknown NUVprotocol packet";
inline constexpr std::string_view kErrUnknownGetWrite = "ERR: unknown GET/WRITE NUVprotocol packet";

// Receive-link messages for a tail that holds no frame end.
inline constexpr std::string_view kMsgTailSerial = "Error: end of packet not found.";
inline constexpr std::string_view kMsgTailUdp = "Error: end of acket not found.";

// Item texts of a device configuration read that got no usable reply.
inline constexpr std::string_view kCfgInitReply = "= ERROR_INIT_REPLY";
inline constexpr std::string_view kCfgSend = "= ERROR_SEND";
inline constexpr std::string_view kCfgReplyRead = "= ERROR_REPLY_READ";
inline constexpr std::string_view kCfgReplyTimeout = "= ERROR_REPLY_TOMEOUT [";

// Interface frames.
inline constexpr std::string_view kGetNuvData = "GETNUVDATA";
inline constexpr std::string_view kRawData = "RAWDATA $";
inline constexpr std::string_view kKeyPress = "KEYPRESS Key";
inline constexpr std::string_view kSpeedUnit = "b/s";  // after nuvSpeedNames
inline constexpr std::string_view kFirmware = "Firmware:";

// Sender labels by the rx record's io byte.
inline constexpr std::string_view kLabelDI = "(QS-DI1)";
inline constexpr std::string_view kLabelDO = "(QS-DO1)";
inline constexpr std::string_view kLabelIO = "(QS-IO1)";
inline constexpr std::string_view kLabelUnknown = "(...)";

// The identity text of the maker's devices begins with this.
inline constexpr std::string_view kMakerId = "Quastovar.QS.";

// Parameterised error lines.
std::string errWrongData(uint8_t s, uint8_t x);       // short frame, data and complement differ
std::string errShortSender(uint8_t node);             // short frame, node byte not $00/$80
std::string errShortOpcode(uint8_t op);               // short frame, opcode not $80/$DD
std::string errCheckNibble(uint8_t got, uint8_t computed);
std::string errNibbleLength(uint8_t n);
std::string errExtraCrc(uint8_t sum, uint8_t chk);
std::string errLongSender(uint8_t sender);
// Status line and error-counter line.
std::string getNuvErrorsLine(const uint8_t c[7]);

}  // namespace nuvtxt
