// A small TGA reader: true-colour images of 24 bits a pixel, uncompressed
// (image type 2) or run-length encoded (type 10).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct TtgaImage {
  int32_t width = 0;
  int32_t height = 0;
  // Blue, green, red for each pixel, the top row first, rows left to right.
  std::vector<uint8_t> bgr;
};

// Decodes a TGA image. Throws ZError (class "ETgaError") when the data is
// not a readable 24-bit true-colour TGA image or ends before its pixels do.
TtgaImage tga_read(const uint8_t* data, size_t size);
