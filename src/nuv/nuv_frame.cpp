#include "nuv/nuv_frame.h"

bool nuv_nibbleCheck(const uint8_t* frame, size_t len, int32_t& check) {
  if (frame == nullptr || len < kNuvShortFrame) return false;
  const uint8_t lengthByte = frame[kNuvIdxLength];
  const uint8_t nibbles = frame[kNuvIdxNibbles];
  if (lengthByte < 7 || nibbles < 4) return false;
  int32_t c = (frame[kNuvIdxOpcode] & 0x0F) ^ (frame[kNuvIdxSender] >> 4) ^ (frame[kNuvIdxReceiver] >> 4);
  if (lengthByte > 7 && nibbles > 4) {
    // Bytes 7 .. lengthByte - 1 must all be there.
    if (lengthByte > len) return false;
    for (size_t i = kNuvIdxPayload; i < lengthByte; ++i) c ^= (frame[i] >> 4) ^ (frame[i] & 0x0F);
  }
  check = c;
  return true;
}

bool nuv_nibbleCheck(const TopArrOfByte& frame, int32_t& check) {
  return nuv_nibbleCheck(frame.data(), frame.size(), check);
}

bool nuv_nibbleCountFits(size_t len, uint32_t n) {
  if (n < 4 || len < kNuvMinLongFrame) return false;
  const size_t base = 2 * (len - kNuvMinLongFrame);
  return n >= base + 3 && n <= base + 4;
}

uint8_t nuv_checksumSum(const uint8_t* frame, size_t len) {
  if (frame == nullptr || len < kNuvShortFrame) return 0;
  uint32_t s = (frame[kNuvIdxOpcode] & 0x0Fu) + (frame[kNuvIdxSender] & 0x7Fu) + frame[kNuvIdxReceiver];
  for (size_t i = kNuvIdxPayload; i < len; ++i) s += frame[i];
  return static_cast<uint8_t>(s);
}

namespace {

// Appends the checksum's two nibbles to a frame held without its stop byte
// (at least the seven head bytes).
void appendChecksum(TopArrOfByte& f) {
  const uint8_t chk = static_cast<uint8_t>(256u - nuv_checksumSum(f.data(), f.size()));
  const bool odd = (f[kNuvIdxNibbles] & 1) != 0;
  if (odd && f.size() > kNuvIdxPayload) {
    // The high nibble takes the padding nibble of the last payload byte.
    f.back() = static_cast<uint8_t>((f.back() & 0xF0) | (chk >> 4));
    f.push_back(static_cast<uint8_t>(chk << 4));
  } else {
    f.push_back(chk);
  }
  f[kNuvIdxNibbles] = static_cast<uint8_t>(f[kNuvIdxNibbles] + 2);
}

}  // namespace

void nuv_finishFrame(TopArrOfByte& frame, int32_t crcLevel) {
  if (frame.size() < 4) return;
  if (crcLevel == kNuvCrcSum && frame.size() >= kNuvMinLongFrame) {
    frame.pop_back();
    appendChecksum(frame);
    frame.push_back(kNuvStopByte);
  }
  frame[kNuvIdxLength] = static_cast<uint8_t>((frame.size() & 0xFF) - 1);
  int32_t check = 0;
  if (nuv_nibbleCheck(frame, check)) frame[kNuvIdxCheck] = static_cast<uint8_t>(check);
}

bool nuv_takeChecksum(TopArrOfByte& frame, uint8_t& sum, uint8_t& chk) {
  sum = 0;
  chk = 0;
  const size_t len = frame.size();
  if (len < kNuvMinLongFrame) return false;
  const uint8_t n = frame[kNuvIdxNibbles];
  if (n < 6 || !nuv_nibbleCountFits(len, n)) return false;
  // Without the stop byte the frame has len - 1 bytes; the last is len - 2.
  const size_t last = len - 2;
  size_t keep;  // bytes kept before the stop byte
  uint8_t lastByte = 0;
  if (n & 1) {
    chk = static_cast<uint8_t>(((frame[last - 1] & 0x0F) << 4) | (frame[last] >> 4));
    keep = last;
    lastByte = static_cast<uint8_t>(frame[last - 1] & 0xF0);
  } else {
    chk = frame[last];
    keep = last;
  }
  // S over the shortened frame: the kept bytes, the last one with its
  // padding nibble cleared when N was odd.
  uint32_t s = (frame[kNuvIdxOpcode] & 0x0Fu) + (frame[kNuvIdxSender] & 0x7Fu) + frame[kNuvIdxReceiver];
  for (size_t i = kNuvIdxPayload; i < keep; ++i) s += frame[i];
  if (n & 1) s = s - frame[keep - 1] + lastByte;
  sum = static_cast<uint8_t>(s);
  if (static_cast<uint8_t>(sum + chk) != 0) return false;
  if (n & 1) frame[keep - 1] = lastByte;
  frame[keep] = frame[len - 1];  // the stop byte moves down
  frame.resize(keep + 1);
  frame[kNuvIdxNibbles] = static_cast<uint8_t>(n - 2);
  frame[kNuvIdxLength] = static_cast<uint8_t>(frame[kNuvIdxLength] - 1);
  return true;
}
