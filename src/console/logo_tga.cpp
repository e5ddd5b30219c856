#include "console/logo_tga.h"

#include <cstring>
#include <string>

#include "common/errors.h"

namespace {

constexpr size_t kHeaderBytes = 18;
// Larger images are refused before anything is allocated (a run-length
// stream can claim far more pixels than it carries).
constexpr uint64_t kMaxPixels = 16u * 1024u * 1024u;

[[noreturn]] void fail(const std::string& message) { throw ZError("console", "ETgaError", message); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

TtgaImage tga_read(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kHeaderBytes) fail("TGA data shorter than its header");
  const uint8_t idLength = data[0];
  const uint8_t mapType = data[1];
  const uint8_t imageType = data[2];
  const uint16_t mapLength = le16(data + 5);
  const uint8_t mapEntryBits = data[7];
  const uint16_t width = le16(data + 12);
  const uint16_t height = le16(data + 14);
  const uint8_t depth = data[16];
  const uint8_t descriptor = data[17];

  if (imageType != 2 && imageType != 10) fail("TGA image type " + std::to_string(imageType) + " not supported");
  if (mapType > 1) fail("TGA colour map type " + std::to_string(mapType) + " not valid");
  if (depth != 24) fail("TGA pixel depth " + std::to_string(depth) + " not supported (24 bits needed)");
  if (width == 0 || height == 0) fail("TGA image has no pixels");
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels > kMaxPixels) fail("TGA image too large");

  // The image ID and a colour map a true-colour image may carry are skipped.
  size_t pos = kHeaderBytes + idLength;
  if (mapType == 1) pos += size_t{mapLength} * ((mapEntryBits + 7u) / 8u);
  if (pos > size) fail("TGA data ends inside its header fields");

  // Decode into stored order first.
  std::vector<uint8_t> stored(pixels * 3);
  const size_t total = stored.size();
  if (imageType == 2) {
    if (size - pos < total) fail("TGA data ends before its last pixel");
    std::memcpy(stored.data(), data + pos, total);
  } else {
    size_t out = 0;
    while (out < total) {
      if (pos >= size) fail("TGA data ends before its last pixel");
      const uint8_t head = data[pos++];
      const size_t count = (head & 0x7Fu) + 1u;
      if (out + count * 3 > total) fail("TGA run-length packet runs past the image");
      if (head & 0x80u) {
        if (size - pos < 3) fail("TGA data ends before its last pixel");
        for (size_t k = 0; k < count; ++k, out += 3) std::memcpy(stored.data() + out, data + pos, 3);
        pos += 3;
      } else {
        if (size - pos < count * 3) fail("TGA data ends before its last pixel");
        std::memcpy(stored.data() + out, data + pos, count * 3);
        pos += count * 3;
        out += count * 3;
      }
    }
  }

  // Bit 5 of the descriptor: rows stored from the top; bit 4: pixels stored
  // from the right. The result is always top row first, left to right.
  const bool fromTop = (descriptor & 0x20u) != 0;
  const bool fromRight = (descriptor & 0x10u) != 0;
  TtgaImage img;
  img.width = width;
  img.height = height;
  if (fromTop && !fromRight) {
    img.bgr = std::move(stored);
    return img;
  }
  img.bgr.resize(total);
  const size_t rowBytes = size_t{width} * 3;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = stored.data() + y * rowBytes;
    uint8_t* dst = img.bgr.data() + (fromTop ? y : height - 1 - y) * rowBytes;
    if (!fromRight) {
      std::memcpy(dst, src, rowBytes);
    } else {
      for (size_t x = 0; x < width; ++x) std::memcpy(dst + (width - 1 - x) * 3, src + x * 3, 3);
    }
  }
  return img;
}
