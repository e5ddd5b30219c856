// The pieces of the thread passes that are plain functions: receive
// splitting, show-back marks, the coding choice and its round trip, the
// display cap, and the link table's rows.
#include "links/link_fixture.h"

namespace {

TEST(RxtxUnits, ReceivedTextSplitsAtEveryLineBreak) {
  struct Case {
    std::string text;
    TopArrOfAnsiString lines;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3), ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(rxtx_splitLines(c.text), c.lines) << c.text;
}

TEST(RxtxUnits, ShowBackMarksFirstMatchOnly) {
  TdimPtr d = dim_make("M", TdimType::I32, 1);
  struct Case {
    const char* line;
    const char* rest;
    bool back, sym;
  };
  // Each case starts from the state the previous one left.
  const Case cases[] = {
      {"_BACK_ PUT_INFO A1", " PUT_INFO A1", true, false},
      {"plain line", "plain line", true, false},
      {"_backsym_ x", " x", true, true},
      {"_nOback_ y", " y", false, false},
      {"_BACK_", "", true, false},
      {"_NOBACK_BACK_ z", "BACK_ z", false, false},
      {"x _BACK_", "x _BACK_", false, false},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    rxtx_applyShowMark(*d, line);
    EXPECT_EQ(line, c.rest) << c.line;
    EXPECT_EQ(d->back.load(), c.back) << c.line;
    EXPECT_EQ(d->backSym.load(), c.sym) << c.line;
  }
}

TEST(RxtxUnits, CodingChoiceAndRoundTrip) {
  struct Case {
    TopArrOfAnsiString params;
    const char* enc;
    bool zip;
  };
  const Case cases[] = {
      {{"FILE"}, "", false},
      {{"ENC=B64"}, "", false},  // word 0 is the kind, never a coding word
      {{"FILE", "enc=b64"}, "B64", false},
      {{"FILE", "ENC=AES", "ENC=CRYP", "ENC=B64"}, "CRYP", false},
      {{"UDP", "h", "1", "zip=y", "ENC=cryp", "KEY=k1", "KEY=Key2", "ZUVA=aes_sha1"}, "CRYP", true},
      {{"UDP", "h", "1", "ZIP=YES"}, "", false},
      {{"FILE", "ENC=CRYP", "KEY=pass phrase", "ZUVA=_10_2", "ZIP=Y"}, "CRYP", true},
  };
  const std::string text = "put fl=e C.0 \"x y\" \x01\xff";
  for (const auto& c : cases) {
    SCOPED_TRACE(str_join(c.params, " "));
    EXPECT_EQ(rxtx_encChoice(c.params), c.enc);
    EXPECT_EQ(rxtx_zipOn(c.params), c.zip);
    std::string line = text;
    rxtx_encodeLine(c.params, line);
    if (*c.enc || c.zip) {
      EXPECT_NE(line, text);
    }
    rxtx_decodeLine(c.params, line);
    EXPECT_EQ(str_normalized(line), text);
  }
  // A bad key or mode gives an empty line, which is not sent; a line that
  // does not decompress becomes empty, without a report.
  std::string line = "abc";
  rxtx_encodeLine({"FILE", "ENC=CRYP", "KEY=k", "ZUVA=NOSUCH_MD5"}, line);
  EXPECT_EQ(line, "");
  line = "not compressed";
  rxtx_decodeLine({"FILE", "ZIP=Y"}, line);
  EXPECT_EQ(line, "");
  // The last KEY= word is the key: a text coded with the first one fails.
  line = "abc";
  rxtx_encodeLine({"FILE", "ENC=CRYP", "KEY=k1", "ZUVA=AES_SHA256"}, line);
  rxtx_decodeLine({"FILE", "ENC=CRYP", "KEY=k1", "KEY=k2", "ZUVA=AES_SHA256"}, line);
  EXPECT_NE(line, "abc");
}

TEST(RxtxUnits, DisplayKeepsTheNewest1000BehindADotLine) {
  TdimPtr d = dim_make("S", TdimType::I32, 1);
  TopArrOfAnsiString first = {"first"};
  rxtx_showLines(*d, first);  // handed at once: the console has taken nothing yet
  TopArrOfAnsiString many;
  for (int i = 0; i < 1500; ++i) many.push_back("l" + std::to_string(i));
  rxtx_showLines(*d, many);
  // The console's take collects the handed line and the pending ones, which
  // were cut to the newest 1000 behind the dot line.
  std::vector<std::string> next = d->show.take();
  ASSERT_EQ(next.size(), 1002u);
  EXPECT_EQ(next[0], "first");
  EXPECT_EQ(next[1], "...");
  EXPECT_EQ(next[2], "l500");
  EXPECT_EQ(next[1001], "l1499");
}

TEST(RxtxUnits, LossesAreCountedInOneNote) {
  TdimPtr d = dim_make("L", TdimType::I32, 1);
  link_countLoss(*d, false, "coding failure", 1);
  link_countLoss(*d, false, "coding failure", 0);
  link_countLoss(*d, false, "coding failure", 2);
  link_countLoss(*d, false, "reconnection", 5);
  link_countLoss(*d, false, "coding failure", 1);
  const std::string& out = d->rx().proc.outMsg;
  const std::string want[] = {"] coding failure: 4 line(s) dropped [", "] reconnection: 5 line(s) dropped "};
  size_t at = 0;
  for (const auto& w : want) {
    size_t f = out.find(w, at);
    ASSERT_NE(f, std::string::npos) << w << "\n" << out;
    at = f + 1;
  }
  EXPECT_TRUE(d->tx().proc.outMsg.empty());
}

TEST(RxtxUnits, KindTable) {
  main_registerAllCommands();
  struct Case {
    const char* kind;
    TlinkSides sides;
    int words;
    bool nuvOnly;
    bool object;  // opening makes a connection object
    bool txIdle;  // passes without a line do something
    bool waitsOnInput;  // an idle receive side waits for its descriptor
  };
  const Case cases[] = {
      {"FILE", ls_both, 1, false, true, false, true},    {"UDP", ls_both, 3, false, true, false, true},
      {"NUV232", ls_both, 3, true, true, false, true},   {"NUVUDP", ls_both, 3, true, true, false, true},
      {"WEQ232", ls_tx, 3, false, true, false, false},   {"WEQUDP", ls_both, 3, false, true, false, true},
      {"SMTP", ls_tx, 1, false, false, true, false},     {"IMAP", ls_rx, 1, false, false, false, false},
      {"POP3", ls_rx, 1, false, true, false, false},     {"AT232", ls_both, 4, false, true, true, false},
      {"ATSMS", ls_both, 3, false, false, false, false}, {"TCP", ls_both, 3, false, true, false, false},
      {"MBTCP", ls_both, 3, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const TlinkKind* row = link_findKind(c.kind);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sides, c.sides);
    EXPECT_EQ(row->wordsNeeded, c.words);
    EXPECT_EQ(row->nuvOnly, c.nuvOnly);
    EXPECT_EQ(row->open != nullptr, c.object);
    EXPECT_EQ(row->txIdle != nullptr, c.txIdle);
    EXPECT_EQ(row->rxWaitsOnInput, c.waitsOnInput);
    // Every side the kind allows has its function.
    EXPECT_EQ(row->tx != nullptr, (c.sides & ls_tx) != 0);
    EXPECT_EQ(row->rx != nullptr, (c.sides & ls_rx) != 0);
  }
  EXPECT_EQ(link_findKind("ATSMS")->fewWordsNote, " connection error !!!");
  EXPECT_EQ(link_aliasOf("NUVUSB"), "NUV232");
  EXPECT_EQ(link_aliasOf("WEQUSB"), "WEQ232");
  EXPECT_EQ(link_aliasOf("SMS"), "ATSMS");
  EXPECT_EQ(link_aliasOf("UDP"), "");
  EXPECT_EQ(link_findKind("_SHARE_"), nullptr);
  EXPECT_EQ(link_findKind("udp"), nullptr);  // callers upper-case the word
  // A row keeps its address while later rows are added.
  const TlinkKind* file = link_findKind("FILE");
  for (int i = 0; i < 50; ++i) {
    TlinkKind row;
    row.kind = "TMANY" + std::to_string(i);
    link_registerKind(row);
  }
  EXPECT_EQ(link_findKind("FILE"), file);
  EXPECT_EQ(file->kind, "FILE");
}

}  // namespace
