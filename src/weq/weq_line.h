// The WEQ device line: request frames for WEQ1 controllers, their 25-byte
// replies, and the link functions of the kinds WEQ232 (alias WEQUSB, serial
// line) and WEQUDP (UDP).
//
// A request frame is FA, length (N - 1), checksum, node, command bytes, F5;
// the checksum makes bytes 0 to N - 2 sum to 0 modulo 256. A reply frame is
// 25 bytes: FA 18 checksum node, 20 payload bytes, F5. Node 0 addresses all
// devices at once; they act and do not answer.
//
// Command lines, as they reach a link: [DST=DIM.INDEX] node command [args],
// or "RAW " and hexadecimal bytes joined by "-".
#pragma once
#include <cstdint>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"

// Encodes one command line into packet. An empty packet means the line was
// refused (bad node, unknown command, missing or unreadable argument, an
// address or value too wide for its field, more values than the length byte
// can carry); a packet of 4 bytes is a DO or SET_PWM line whose mode,
// channel, number or value is unknown (never sent). When why is given it
// receives the reason of a refusal. dimName plays no part in the encoding.
void weq_encodeCommand(TopArrOfByte& packet, const std::string& dimName, const std::string& text,
                       std::string* why = nullptr);

// Checks the 26-byte reply buffer (25 frame bytes and, as byte 25, the count
// received), decodes its payload and, with a destination "DIM.INDEX", stores
// the values there. text and the result are the decoded text or "ERR" (a bad
// frame, checksum, first payload byte, destination, or a destination too
// short for the values). dim is the WEQ DIM the reply came on.
std::string weq_decodeReply(std::string& text, TdimH& dim, const std::string& destination,
                            const TopArrOfByte& buffer);

// Puts the 26 reply bytes into elements 0 to 25 of a data DIM of at least 26
// elements and sets its change time; other DIMs are left alone.
void weq_storeRaw(TdimH& dim, const TopArrOfByte& buffer);

// The WEQ232 link: True when at least one reply byte arrived (or a node-0
// broadcast was sent, which expects none). reply is the decoded text, hexText
// the reply buffer as bracketed hex.
bool weq_serialTx(TdimH& dim, const std::string& text, std::string& reply, std::string& hexText);
// The WEQUDP link: always True; reply is "ERR" unless exactly 25 bytes came
// back on the DIM's receive socket within 2 s (empty for a refused line and
// for a node-0 broadcast).
bool weq_udpTx(TdimH& dim, const std::string& text, std::string& reply, std::string& hexText);
// The WEQUDP receive side: it only provides the socket; empty text, True.
bool weq_udpRx(TdimH& dim, std::string& text);

// Fills in the WEQ232 and WEQUDP rows of the link table (WEQUSB stands for
// WEQ232).
void weq_registerLinks();
