// Payload compression: Base64 of a zlib stream at level 9, and back into
// LF-ended lines.
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/errors.h"

namespace {

[[noreturn]] void zipFail(const char* className, int rc) { throw ZError("coding", className, zError(rc)); }

// The inflated bytes taken as a text list: a UTF-8 byte-order mark dropped,
// lines cut at CR LF, LF or CR, each line ended by LF.
std::string zipLines(const std::string& s) {
  size_t i = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::string r;
  r.reserve(s.size() + 1);
  size_t start = i;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\r' && c != '\n') {
      ++i;
      continue;
    }
    r.append(s, start, i - start);
    r.push_back('\n');
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = ++i;
  }
  if (start < s.size()) {
    r.append(s, start, std::string::npos);
    r.push_back('\n');
  }
  return r;
}

}  // namespace

void zip_encodeStr(std::string& result, const std::string& text) {
  result.clear();
  if (text.size() > UINT_MAX / 2) zipFail("ECompressionError", Z_BUF_ERROR);
  uLongf len = compressBound(static_cast<uLong>(text.size()));
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) zipFail("ECompressionError", rc);
  out.resize(len);
  result = b64_encode(out);
}

void zip_decodeStr(std::string& result, const std::string& compressedText) {
  result.clear();
  if (compressedText.empty()) return;
  std::string in = b64_decodeSkipping(compressedText);
  if (in.size() > UINT_MAX) zipFail("EDecompressionError", Z_BUF_ERROR);
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) zipFail("EDecompressionError", rc);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    // Never give zlib room beyond one byte over the cap, so a small line
    // that would inflate to gigabytes stops here.
    size_t room = std::min(kChunk, zip_maxDecodedBytes + 1 - out.size());
    size_t have = out.size();
    out.resize(have + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (room - zs.avail_out));
    if (out.size() > zip_maxDecodedBytes) {
      inflateEnd(&zs);
      throw ZError("coding", "EDecompressionError", "decompressed data exceed 16 MiB");
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    inflateEnd(&zs);
    zipFail("EDecompressionError", rc);
  }
  inflateEnd(&zs);
  result = zipLines(out);
}
