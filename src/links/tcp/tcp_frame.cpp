#include "links/tcp/tcp_frame.h"

#include "common/base64.h"
#include "common/numbers.h"

namespace {
const std::string kStart = "<QSSTART>";
const std::string kEnd = "<QSEND>";
constexpr size_t kDefaultLimit = 204800;
}  // namespace

std::string tcp_buildFrame(const std::string& line) { return kStart + b64_encode(line) + kEnd + "\r\n"; }

size_t tcp_bufLimit(const TopArrOfAnsiString& rxParams) {
  for (size_t i = 1; i < rxParams.size(); ++i) {
    std::string v;
    if (!str_keyValue(rxParams[i], "BUFSIZE=", v)) continue;
    int64_t kb = 0;
    // Beyond 1 GiB the value is taken as the largest sensible one.
    if (!num_parseInt(str_trim(v), kb) || kb < 1) return kDefaultLimit;
    if (kb > (int64_t{1} << 20)) kb = int64_t{1} << 20;
    return static_cast<size_t>(kb) << 10;
  }
  return kDefaultLimit;
}

size_t tcp_assemble(std::string& tail, const std::string& line, size_t limit, std::string& text) {
  if (tail.size() + line.size() > limit) {
    const size_t dropped = tail.size() + line.size();
    tail.clear();
    return dropped;
  }
  std::string work = std::move(tail);
  work += line;
  tail.clear();
  size_t pos = 0;
  for (;;) {
    const size_t s = work.find(kStart, pos);
    if (s == std::string::npos || s + kStart.size() >= work.size()) {
      tail = work.substr(pos);
      break;
    }
    size_t body = s + kStart.size();
    const size_t e = work.find(kEnd, body);
    if (e == std::string::npos) {
      tail = work.substr(s);
      break;
    }
    // A start marker inside the frame begins it anew: the broken frame
    // before it is dropped rather than decoded into a garbled line.
    for (size_t again = work.find(kStart, body); again != std::string::npos && again < e;
         again = work.find(kStart, body))
      body = again + kStart.size();
    // An empty frame is an empty line; it is passed over, so it cannot hold
    // up the frames behind it.
    if (e > body) {
      text += b64_decodeLenient(work.substr(body, e - body));
      text += "\n\r";
    }
    pos = e + kEnd.size();
  }
  return 0;
}
