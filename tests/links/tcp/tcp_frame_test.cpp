// The TCP line frame and its assembly from received lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/tcp/tcp_frame.h"

TEST(TcpFrame, LineTravelsAsBase64BetweenMarkers) {
  // "abc" encodes to "YWJj", framed by the start and end markers and closed by CR LF.
  EXPECT_EQ(tcp_buildFrame("abc"), "<QSSTART>YWJj<QSEND>\r\n");
  // Any byte value survives the trip.
  const std::string binary("a\0\xff\r\nb", 6);
  std::string frame = tcp_buildFrame(binary), tail, text;
  frame.resize(frame.size() - 2);  // the receiver takes the line without its CR LF
  // A return of 0 means nothing was dropped. Each decoded frame is followed by "\n\r" in text.
  EXPECT_EQ(tcp_assemble(tail, frame, 1000, text), 0u);
  EXPECT_EQ(text, binary + "\n\r");
  EXPECT_EQ(tail, "");
}

TEST(TcpFrame, AssemblyFromSuccessiveLines) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // what successive reads give
    std::string text;                // all decoded text
    std::string tail;                // what is kept at the end
  };
  const std::vector<Case> cases = {
      {"one frame", {"<QSSTART>YWJj<QSEND>"}, "abc\n\r", ""},
      {"two frames in one read", {"<QSSTART>YWJj<QSEND><QSSTART>eHl6<QSEND>"}, "abc\n\rxyz\n\r", ""},
      {"a frame split over two reads", {"<QSSTART>YW", "Jj<QSEND>"}, "abc\n\r", ""},
      {"a read ending right after the marker", {"<QSSTART>", "YWJj<QSEND>"}, "abc\n\r", ""},
      {"text before the marker is passed over", {"noise<QSSTART>YWJj<QSEND>"}, "abc\n\r", ""},
      {"text without a marker waits whole", {"noise"}, "", "noise"},
      {"a frame and the start of the next", {"<QSSTART>YWJj<QSEND><QSSTART>eH"}, "abc\n\r", "<QSSTART>eH"},
      {"an empty frame holds up nothing behind it", {"<QSSTART><QSEND><QSSTART>YWJj<QSEND>"}, "abc\n\r", ""},
      {"a frame started again is taken from the last start",
       {"<QSSTART>brok<QSSTART>YWJj<QSEND>"}, "abc\n\r", ""},
      {"an end marker alone is noise", {"<QSEND>"}, "", "<QSEND>"},
  };
  for (const auto& c : cases) {
    std::string tail, text;
    // The same tail carries the unfinished part from one call to the next, and the limit of 1000
    // is never reached, so every call returns 0.
    for (const auto& line : c.lines) EXPECT_EQ(tcp_assemble(tail, line, 1000, text), 0u) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(tail, c.tail) << c.what;
  }
}

TEST(TcpFrame, OverflowDropsTheBufferedTextAndSaysHowMuch) {
  // The tail holds 9 + 90 = 99 characters; adding 20 more makes 119, over the limit of 100. All
  // 119 are dropped and counted, and no text comes out.
  std::string tail = "<QSSTART>" + std::string(90, 'A');
  std::string text;
  EXPECT_EQ(tcp_assemble(tail, std::string(20, 'B'), 100, text), 119u);
  EXPECT_EQ(tail, "");
  EXPECT_EQ(text, "");
  // The next frame is assembled afresh.
  EXPECT_EQ(tcp_assemble(tail, "<QSSTART>YWJj<QSEND>", 100, text), 0u);
  EXPECT_EQ(text, "abc\n\r");
}

TEST(TcpFrame, BufferLimitFromTheReceiveList) {
  struct Case {
    TopArrOfAnsiString params;
    size_t limit;
  };
  // BUFSIZE=n gives n × 1024 bytes: 4 gives 4096, 2 gives 2048. Zero, negative or non-numeric
  // values keep the default of 204800. The key matches in any case, and only words after word 0
  // are searched.
  const std::vector<Case> cases = {
      {{"TCP", "ANY", "5000"}, 204800},
      {{"TCP", "ANY", "5000", "BUFSIZE=4"}, 4096},
      {{"TCP", "ANY", "5000", "bufsize=2", "BUFSIZE=8"}, 2048},  // the first one counts
      {{"TCP", "ANY", "5000", "BUFSIZE=0"}, 204800},
      {{"TCP", "ANY", "5000", "BUFSIZE=-3"}, 204800},
      {{"TCP", "ANY", "5000", "BUFSIZE=x"}, 204800},
      {{"BUFSIZE=1", "ANY"}, 204800},  // word 0 is the kind
  };
  // On failure the parameter list is printed joined by spaces, to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(tcp_bufLimit(c.params), c.limit) << str_join(c.params, " ");
}
