// Payload compression: Base64 of a zlib stream at level 9, and back into
// LF-ended lines.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "coding/coding.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/text.h"

namespace {

[[noreturn]] void zipFail(const char* className, int rc) { throw ZError("coding", className, zError(rc)); }

// Setting up a level-9 deflate stream costs far more than compressing one
// line (large allocations), so a few streams are kept and reset between
// uses. A reset stream gives exactly the bytes of a fresh one.
class TDeflaterLease {
 public:
  TDeflaterLease() {
    {
      std::lock_guard<std::mutex> g(poolMutex());
      if (!pool().empty()) {
        zs_ = pool().back();
        pool().pop_back();
      }
    }
    if (!zs_) {
      zs_ = new z_stream{};
      int rc = deflateInit(zs_, Z_BEST_COMPRESSION);
      if (rc != Z_OK) {
        delete zs_;
        zs_ = nullptr;
        zipFail("ECompressionError", rc);
      }
    }
    int rc = deflateReset(zs_);
    if (rc != Z_OK) {
      release(false);
      zipFail("ECompressionError", rc);
    }
  }
  ~TDeflaterLease() { release(true); }
  TDeflaterLease(const TDeflaterLease&) = delete;
  TDeflaterLease& operator=(const TDeflaterLease&) = delete;
  z_stream& stream() { return *zs_; }

 private:
  static constexpr size_t kKept = 4;
  static std::mutex& poolMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<z_stream*>& pool() {
    static auto* p = new std::vector<z_stream*>;  // never destroyed: streams stay reachable to the end
    return *p;
  }
  void release(bool keep) {
    if (!zs_) return;
    zs_->next_in = zs_->next_out = nullptr;  // no pointers into the caller's buffers stay behind
    zs_->avail_in = zs_->avail_out = 0;
    if (keep) {
      std::lock_guard<std::mutex> g(poolMutex());
      if (pool().size() < kKept) {
        pool().push_back(zs_);
        zs_ = nullptr;
        return;
      }
    }
    deflateEnd(zs_);
    delete zs_;
    zs_ = nullptr;
  }
  z_stream* zs_ = nullptr;
};

}  // namespace

void zip_encodeStr(std::string& result, const std::string& text) {
  result.clear();
  if (text.size() > UINT_MAX / 2) zipFail("ECompressionError", Z_BUF_ERROR);
  TDeflaterLease d;
  z_stream& zs = d.stream();
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) zipFail("ECompressionError", rc == Z_OK ? Z_BUF_ERROR : rc);
  out.resize(zs.total_out);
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
  // Taken as a text list: a UTF-8 byte-order mark dropped, lines ended by LF.
  const size_t bom = out.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  result = str_linesToLf(bom ? out.substr(bom) : out);
}
