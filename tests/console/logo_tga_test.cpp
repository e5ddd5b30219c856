// The TGA reader and the stored start-up picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "console/logo.h"
#include "console/logo_picture.h"
#include "console/logo_tga.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t type, uint16_t w, uint16_t h, uint8_t descriptor, uint8_t depth = 24, uint8_t idLength = 0) {
  return {idLength, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
          static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), depth, descriptor};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TtgaImage decode(const Bytes& b) { return tga_read(b.data(), b.size()); }

// Three pixels a row, two rows, stored in the given order: the top row is
// 1,2,3 (blue values; green 10 + that, red 20 + that), the bottom row 4,5,6.
Bytes rawPixels(bool fromTop, bool fromRight) {
  Bytes out;
  for (int r = 0; r < 2; ++r) {
    int row = fromTop ? r : 1 - r;
    for (int c = 0; c < 3; ++c) {
      int col = fromRight ? 2 - c : c;
      uint8_t v = static_cast<uint8_t>(1 + row * 3 + col);
      out.insert(out.end(), {v, static_cast<uint8_t>(10 + v), static_cast<uint8_t>(20 + v)});
    }
  }
  return out;
}

const Bytes kTopLeftOrder = rawPixels(true, false);

TEST(Tga, PixelOrderFollowsTheDescriptor) {
  struct Case {
    uint8_t descriptor;
    bool fromTop, fromRight;
  } cases[] = {{0x20, true, false}, {0x00, false, false}, {0x30, true, true}, {0x10, false, true}, {0x28, true, false}};
  for (const auto& c : cases) {
    TtgaImage img = decode(cat(header(2, 3, 2, c.descriptor), rawPixels(c.fromTop, c.fromRight)));
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    EXPECT_EQ(img.bgr, kTopLeftOrder) << int(c.descriptor);
  }
}

TEST(Tga, RunLengthPacketsAndSkippedFields) {
  // One run of 4 pixels crossing the row end, then a raw packet of 2.
  Bytes rle = {0x83, 7, 8, 9, 0x01, 1, 2, 3, 4, 5, 6};
  TtgaImage img = decode(cat(header(10, 3, 2, 0x20), rle));
  EXPECT_EQ(img.bgr, (Bytes{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9, 1, 2, 3, 4, 5, 6}));
  // An image ID and a colour map are skipped.
  Bytes h = header(2, 3, 2, 0x20, 24, 2);
  h[1] = 1;   // colour map present
  h[5] = 2;   // two entries
  h[7] = 16;  // of two bytes each
  img = decode(cat(cat(h, {'I', 'D', 0, 0, 0, 0}), kTopLeftOrder));
  EXPECT_EQ(img.bgr, kTopLeftOrder);
}

TEST(Tga, UnreadableDataIsAnError) {
  const Bytes good = cat(header(2, 3, 2, 0x20), kTopLeftOrder);
  Bytes shortRaw(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"short header", Bytes(17, 0)},
      {"colour-mapped type", cat(header(1, 3, 2, 0x20), kTopLeftOrder)},
      {"grey type", cat(header(3, 3, 2, 0x20), kTopLeftOrder)},
      {"32-bit pixels", cat(header(2, 3, 2, 0x20, 32), kTopLeftOrder)},
      {"no width", header(2, 0, 2, 0x20)},
      {"no height", header(2, 3, 0, 0x20)},
      {"raw pixels cut", shortRaw},
      {"ID longer than the data", header(2, 3, 2, 0x20, 24, 200)},
      {"packets end early", cat(header(10, 3, 2, 0x20), {0x83, 7, 8, 9})},
      {"run packet cut", cat(header(10, 3, 2, 0x20), {0x85, 7, 8})},
      {"raw packet cut", cat(header(10, 3, 2, 0x20), {0x05, 1, 2, 3})},
      {"packet past the image", cat(header(10, 3, 2, 0x20), {0x86, 7, 8, 9})},
      {"too large", cat(header(10, 65535, 65535, 0x20), {0xFF, 1, 2, 3})},
  };
  for (const auto& c : cases) {
    try {
      tga_read(c.data.data(), c.data.size());
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ZError& e) {
      EXPECT_EQ(e.className(), "ETgaError") << c.name;
    }
  }
  EXPECT_THROW(tga_read(nullptr, 0), ZError);
}

TEST(Tga, TheStoredPicture) {
  TtgaImage pic = logo_picture();
  ASSERT_EQ(pic.width, 640);
  ASSERT_EQ(pic.height, 480);
  ASSERT_EQ(pic.bgr.size(), 640u * 480u * 3u);
  auto px = [&](int x, int y) {
    const uint8_t* p = pic.bgr.data() + (static_cast<size_t>(y) * 640 + x) * 3;
    return Bytes{p[0], p[1], p[2]};
  };
  const Bytes frame{40, 170, 230};
  EXPECT_EQ(px(0, 0), frame);
  EXPECT_EQ(px(639, 479), frame);
  EXPECT_EQ(px(320, 116), frame);  // the line above the band
  EXPECT_NE(px(320, 60), px(320, 420));  // the background is a gradient
  EXPECT_EQ(px(82, 362), (Bytes{90, 200, 60}));  // the first lamp is on
  // Stored run-length encoded, well below the raw size.
  EXPECT_EQ(logo_pictureTga[2], 10);
  EXPECT_LT(logo_pictureTgaSize, 640u * 480u * 3u / 10u);
}

}  // namespace
