// The NUVprotocol encoder: one command line to one finished frame.
#pragma once
#include <string>

#include "common/text.h"

// Encodes one NUV command line (upper-cased and tidied first; "RAW " and
// hexadecimal bytes joined by "-", or a command word of nuvCmdEncodeTable
// and its arguments) into `frame`, finished with the CRC level of the NUV
// DIM named dimName (level 0 when there is none). Any fault leaves `frame`
// empty; nothing is reported in words. ENTERCONFMODE and EXITCONFMODE read
// the node's stored administrator password through the dispatcher.
void nuv_encodePacket(TopArrOfByte& frame, const std::string& dimName, const std::string& commandText);
// The same; when a block write or I/O-device operation gives no frame,
// *refused names the entry refused (the word as given, upper case) or what
// is missing or too many, so the sender can say which entry it was.
// Other refusals leave it empty.
void nuv_encodePacket(TopArrOfByte& frame, const std::string& dimName, const std::string& commandText,
                      std::string* refused);
