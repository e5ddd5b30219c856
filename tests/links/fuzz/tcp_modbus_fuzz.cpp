// libFuzzer target: the TCP frame assembler and the Modbus request server
// and reply checks take any bytes without a crash; a frame built from a
// line comes back as that line, and every reply the server gives is a
// well-formed frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "links/tcp/modbus_frame.h"
#include "links/tcp/tcp_frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void assembler(const std::string& in, size_t limit) {
  // The input cut into lines where it has line ends, as the socket gives them.
  std::string tail, text;
  size_t at = 0;
  while (at <= in.size()) {
    size_t e = in.find('\n', at);
    if (e == std::string::npos) e = in.size();
    tcp_assemble(tail, in.substr(at, e - at), limit, text);
    check(tail.size() <= limit);
    at = e + 1;
  }
  std::string frame = tcp_buildFrame(in), t2, text2;
  frame.resize(frame.size() - 2);
  tcp_assemble(t2, frame, frame.size(), text2);
  check(in.empty() ? text2.empty() : text2 == in + "\n\r");
}

void server(const std::string& in, uint8_t sel) {
  const TmbMapping map = mb_parseMapping({"MBTCP", "ANY", "502", "HR_ADR=D1.100:" + std::to_string(1 + sel % 40)});
  TopArrOfByte frame(in.begin(), in.end());
  const TopArrOfByte request = frame;
  std::string text;
  const std::string values = sel & 1 ? "1 -2 3 x 5 6 7 8 " : "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 ";
  const bool r = mb_serveFrame(map, frame, text, [&](const std::string&) { return values; });
  check(r == !frame.empty());
  if (!r) return;
  check(frame.size() >= 9 && frame.size() <= 260);
  check(((size_t{frame[4]} << 8) | frame[5]) == frame.size() - 6);
  // The header is the request's, the function code too (with the
  // exception bit on an exception).
  for (size_t i : {0, 1, 2, 3, 6}) check(frame[i] == request[i]);
  check(frame[7] == request[7] || frame[7] == (request[7] | 0x80));
  TopArrOfAnsiString got;
  mb_checkReply(request, frame, true, got);
}

void reply(const std::string& in) {
  if (in.size() < 12) return;
  const TopArrOfByte request(in.begin(), in.begin() + 12);
  const TopArrOfByte answer(in.begin() + 12, in.end());
  TopArrOfAnsiString values;
  if (mb_checkReply(request, answer, true, values).empty() && answer.size() > 8 && answer[7] <= 4)
    check(values.size() <= answer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: assembler(in, 16 + data[0]); break;
    case 1: server(in, data[0]); break;
    default: reply(in); break;
  }
  return 0;
}
