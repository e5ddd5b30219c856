// Any bytes as a received mail: the MIME decoder must neither fail nor read
// out of bounds, and what it gives back is made of lines without line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "links/mail/mail_mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const TmimeMessage m = mime_decode(raw);
  for (const auto& line : mime_lines(m.text))
    if (line.empty() || line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) abort();
  mime_decodeWords(raw);
  mime_decodeQp(raw);
  mime_param(raw, "boundary");
  return 0;
}
