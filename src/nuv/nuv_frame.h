// The NUVprotocol long frame: layout, the 4-bit check nibble, the level-1
// checksum and the finishing step every sent frame goes through.
//
// Layout (index 0 = first byte on the wire, L = length in bytes):
//   0 start $FA | 1 lengthByte = L - 1 | 2 nibbleCount N | 3 opcode |
//   4 check (low nibble) | 5 sender | 6 receiver | 7 .. L-2 payload | L-1 stop $F5
// N = 4 + payload nibbles (checksum nibbles included), L = 8 + ceil((N - 4) / 2).
//
// All functions take any bytes: a short, truncated or inconsistent frame gives
// False (or is left alone), never a read out of range.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/text.h"

constexpr uint8_t kNuvStartByte = 0xFA;
constexpr uint8_t kNuvStopByte = 0xF5;

constexpr size_t kNuvIdxStart = 0;
constexpr size_t kNuvIdxLength = 1;
constexpr size_t kNuvIdxNibbles = 2;
constexpr size_t kNuvIdxOpcode = 3;
constexpr size_t kNuvIdxCheck = 4;
constexpr size_t kNuvIdxSender = 5;
constexpr size_t kNuvIdxReceiver = 6;
constexpr size_t kNuvIdxPayload = 7;
// The smallest long frame: head, no payload, stop (N = 4).
constexpr size_t kNuvMinLongFrame = 8;
// The short status/key frame of the interface and its error-counter frame.
constexpr size_t kNuvShortFrame = 7;
constexpr size_t kNuvErrorFrame = 15;

// CRC levels of a NUV DIM: 0 none, 1 the 8-bit checksum; 2..6 add nothing
// when sending (the decoder refuses long frames at those levels).
constexpr int32_t kNuvCrcNone = 0;
constexpr int32_t kNuvCrcSum = 1;

// The 4-bit check of a frame in its current state: (opcode and $0F) xor the
// two address nibbles xor every nibble of bytes 7 .. lengthByte - 1 (the
// payload nibbles only when lengthByte > 7 and nibbleCount > 4). False, check
// untouched, when lengthByte < 7, nibbleCount < 4 or the bytes it needs are
// not there.
bool nuv_nibbleCheck(const uint8_t* frame, size_t len, int32_t& check);
bool nuv_nibbleCheck(const TopArrOfByte& frame, int32_t& check);

// Whether nibble count n fits a frame of len bytes:
// n >= 4 and 2(len - 8) + 3 <= n <= 2(len - 8) + 4.
bool nuv_nibbleCountFits(size_t len, uint32_t n);

// S of the level-1 checksum over a frame held without its stop byte (and
// without its checksum): ((opcode and $0F) + (sender and $7F) + receiver +
// every byte from index 7 on) mod 256. Needs len >= 7; 0 otherwise.
uint8_t nuv_checksumSum(const uint8_t* frame, size_t len);

// Finishes a filled template or RAW bytes with a CRC level:
// 1. fewer than 4 bytes: unchanged;
// 2. level 1 and at least 8 bytes: the checksum's two nibbles are appended
//    to the nibble stream (into the padding nibble when N is odd) and N grows
//    by 2 (a frame of fewer than 8 bytes has no complete head and gets none);
// 3. lengthByte := (L and $FF) - 1;
// 4. check := nuv_nibbleCheck when that succeeds, else byte 4 is kept.
void nuv_finishFrame(TopArrOfByte& frame, int32_t crcLevel);

// The receiving side at level 1: verifies the checksum at the end of a long
// frame and removes it (N and lengthByte 2 and 1 smaller, stop byte kept).
// sum is S over the shortened frame, chk the checksum read. False, frame
// unchanged and sum = chk = 0, when the frame has no room for a checksum
// (not a long frame, N does not fit its length, or N < 6 so that the head
// itself would be taken as the checksum). False with sum and chk set, frame
// unchanged, when (sum + chk) mod 256 is not 0.
bool nuv_takeChecksum(TopArrOfByte& frame, uint8_t& sum, uint8_t& chk);
