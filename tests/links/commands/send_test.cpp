// SEND: word positions of its switches, the one show-back mark, the DIM-copy
// and file forms, its refusals and the inbox limit; EMPTYQ's words.
#include "links/link_fixture.h"

#include <fstream>

#include "common/base64.h"

namespace {

// Fixture for the SEND and EMPTYQ tests. Each test starts with DIM P, whose transmit thread is
// stuck on its first line, so P's inbox shows exactly what the tested command queued and nothing
// is taken away while the test looks.
class Send : public LinkTest {
 protected:
  // DIM P with a running transmit thread that holds its first line (the
  // mailbox cannot be written), so later lines stay in the inbox.
  void SetUp() override {
    LinkTest::SetUp();
    newDim("P");
    // The FILE mailbox is placed under "nodir", a directory the test never creates, so the
    // thread's write of its first line keeps failing and the thread stays on that line.
    exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("nodir/box"));
    ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
    ASSERT_EQ(exec("send fl=e P held"), "0");
    // Until the thread has taken "held", a later clearInbox could remove it, and the thread would
    // then sit idle instead of held.
    ASSERT_TRUE(waitFor([&] { return inbox().empty(); }));
  }
  // Returns a copy made under linkMutex, so the test's comparisons never race with the transmit
  // thread's own use of txInbox.
  static TopArrOfAnsiString inbox() {
    TdimPtr d = dim_find("P");
    std::lock_guard<std::mutex> g(d->linkMutex);
    return d->txInbox;
  }
  static void clearInbox() {
    TdimPtr d = dim_find("P");
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->txInbox.clear();
  }
  // Turns echo on for one command, so its printed messages are captured. The command's result goes
  // to the optional result pointer. Echo is cleared afterwards, so the quiet exec calls around it
  // print nothing.
  static std::string shown(const std::string& line, std::string* result = nullptr) {
    flag_set(qsf_echo);
    OutCapture cap;
    std::string r = exec(line);
    if (result) *result = r;
    flag_clear(qsf_echo);
    return cap.take();
  }
};

// A case's result of "" means the help text is expected instead of a code. Switch words are taken
// only before the DIM name or right after it: "send P x FL=B" queues "x FL=B" unchanged, and with
// two switches, as in "back backsym", the later one wins. The SND case shows case-blind DIM names,
// and tabs and runs of blanks folded to single blanks.
TEST_F(Send, SwitchWordsCountOnlyInTheFirstTwoPositions) {
  struct Case {
    const char* line;
    const char* result;
    const char* queued;  // "" when nothing is queued
  };
  const Case cases[] = {
      {"send BACK P PUT_INFO A1", "0", "_BACK_ PUT_INFO A1"},
      {"send P fl=B x", "0", "_BACK_ x"},
      {"send P x FL=B", "0", "x FL=B"},
      {"send BACKSYM P PUT_INFO A1", "0", "_BACKSYM_ PUT_INFO A1"},
      {"send back backsym P x", "0", "_BACKSYM_ x"},
      {"send fl=BSb P x", "0", "_NOBACK_ x"},
      {"send P nOBack x", "0", "_NOBACK_ x"},
      {"send P x BACK", "0", "x BACK"},
      {"snd  p   a\tb  ", "0", "a b"},
      {"dimsend P some text HELP", "1", ""},
      {"send P", "1", ""},
      {"send NOSUCH x", "1", ""},
      {"send fl=? P x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clearInbox();
    std::string r = exec(c.line);
    if (*c.result) {
      EXPECT_EQ(r, c.result);
    } else {
      EXPECT_NE(r.find("Help: DIMSEND/SEND/SND"), std::string::npos);
    }
    TopArrOfAnsiString want;
    if (*c.queued) want.push_back(c.queued);
    EXPECT_EQ(inbox(), want);
  }
}

TEST_F(Send, MessagesOfEveryRefusal) {
  newDim("OFFD");
  newDim("STOPPED");
  // STOPPED is connected but never switched on, so its transmit process does not run. OFFD has no
  // connection at all.
  exec("com fl=e dim=STOPPED txconn tx FILE");
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"send P x", "...commad sent to DIM P"},
      {"send nosuch x", "...error sending to DIM: NOSUCH no exists"},
      {"send P", "...command error"},
      {"send OFFD x", "...DIM OFFD TX session disconnected"},
      {"send STOPPED x", "...DIM STOPPED TX process not running"},
      {"send fl=f P macro FILE=" /* no such file */ "/nonexistent/m.mac", "...load error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string r;
    std::string out = shown(c.line, &r);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Only the accepted SEND, "commad sent", returns "0". Every refusal in the table returns "1".
    EXPECT_EQ(r, std::string(c.message).find("commad sent") != std::string::npos ? "0" : "1");
  }
  EXPECT_NE(shown("send P x").find("...sending command to DIM P"), std::string::npos);
  // A SEND on a process line prints nothing: its refusals are counted in the
  // transmit side's messages.
  exec("send fl=e STOPPED y");
  EXPECT_NE(outMsg("STOPPED", true).find("SEND refused, TX process not running: 2 line(s) dropped "),
            std::string::npos)
      << outMsg("STOPPED", true);
  EXPECT_NE(outMsg("OFFD", true).find("SEND refused, TX session disconnected: 1 line(s) dropped "),
            std::string::npos)
      << outMsg("OFFD", true);
}

TEST_F(Send, FullInboxDropsTheLineSilently) {
  clearInbox();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(exec("send fl=e P line " + std::to_string(i)), "0");
  std::string r;
  std::string out = shown("send P one too many", &r);
  EXPECT_EQ(r, "1");
  EXPECT_EQ(out.find("commad"), std::string::npos);
  EXPECT_EQ(inbox().size(), 100u);
  EXPECT_EQ(inbox().back(), "line 99");
  // The loss is counted in the side's outgoing messages.
  exec("send fl=e P and another");
  TdimPtr d = dim("P");
  std::lock_guard<std::mutex> g(d->linkMutex);
  EXPECT_NE(d->tx().proc.outMsg.find("] transmit inbox full: 2 line(s) dropped "), std::string::npos)
      << d->tx().proc.outMsg;
}

TEST_F(Send, DimCopyForms) {
  newDim("T", "i16", 3);
  exec("put fl=e T.0 5");
  exec("put fl=e T.2 -7");
  newDim("N", "nuv");
  // Both value texts are read back from the program with DIMOP, so the expected copy lines do not
  // hard-code the value format. T copies with I=-1, and the NUV DIM with I=288 and a .D0.IO
  // address.
  const std::string tValues = exec("dimop fl=e i=-1 dst=T op= dst ");
  const std::string nValues = exec("dimop fl=e i=288 dst=N.STS.D0.IO op= dst ");
  ASSERT_FALSE(tValues.empty());
  struct Case {
    const char* line;
    std::string queued;
  };
  // A DIM form with a missing source, or a NUV name without its .STS part, queues nothing. More
  // words than the form takes, as in "DIM T a b", pass on as plain text.
  const Case cases[] = {
      {"send P dim t", "DIMOP I=-1 DST=T SRCSTART= " + tValues + " =SRCEND OP=COPY SRC"},
      {"send P DIM T t2", "DIMOP I=-1 DST=T2 SRCSTART= " + tValues + " =SRCEND OP=COPY SRC"},
      {"send P DIM NOPE", ""},
      {"send P NUV n.sts n2.up", "DIMOP I=288 DST=N2.UP.D0.IO SRCSTART= " + nValues + " =SRCEND OP=COPY SRC"},
      {"send P NUV N.STS", "DIMOP I=288 DST=N.STS.D0.IO SRCSTART= " + nValues + " =SRCEND OP=COPY SRC"},
      {"send P NUV N", ""},
      {"send P NUV X.STS", ""},
      {"send P DIM T a b", "DIM T a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clearInbox();
    exec(c.line);
    TopArrOfAnsiString want;
    if (!c.queued.empty()) want.push_back(str_normalized(c.queued));
    TopArrOfAnsiString got = inbox();
    // The values' trailing blank is tidied away by the transmit thread.
    for (auto& l : got) l = str_normalized(l);
    EXPECT_EQ(got, want);
  }
}

// The file form drops plain comment lines, marks the ">>>" head line, ends each line with "\n\r"
// and sends the whole file as one base64 "macro RAM=" line.
TEST_F(Send, FileModeSendsTheFileAsRamText) {
  const std::string f = path("m.mac");
  {
    std::ofstream o(f);
    o << ">>>head line\n\\\\\\put fl=e C.0 1\ncomment\n\\\\\\put fl=e C.1 2\n";
  }
  std::string r;
  std::string out = shown("send fl=f P macro FILE=" + f, &r);
  EXPECT_EQ(r, "0") << out;
  EXPECT_NE(out.find("...loadng file \"" + f + "\""), std::string::npos);
  TopArrOfAnsiString q = inbox();
  ASSERT_EQ(q.size(), 1u);
  // rfind at position 0 checks for a prefix; substr(10) skips the ten characters of "macro RAM=".
  ASSERT_EQ(q[0].rfind("macro RAM=", 0), 0u) << q[0];
  // The head line travels as a line the receiving reader drops.
  EXPECT_EQ(b64_decodeLenient(q[0].substr(10)),
            "\\\\\\>head line\n\r\\\\\\put fl=e C.0 1\n\r\\\\\\put fl=e C.1 2\n\r");
  // A nested SEND goes on unchanged, for the receiving side to load its own file.
  clearInbox();
  exec("send fl=f P send Q macro FILE=" + f);
  EXPECT_EQ(inbox(), TopArrOfAnsiString{"send Q macro FILE=" + f});
}

// Before each case, both of P's queues are emptied and refilled with one line each, so the two
// flags show exactly which queues the tested line emptied.
TEST_F(Send, EmptyqWords) {
  TdimPtr p = dim("P");
  auto fill = [&] {
    exec("send fl=e P one");
    p->rx().cmd.put("rx line");
  };
  struct Case {
    const char* line;
    const char* result;
    const char* message;
    bool txEmptied, rxEmptied;
  };
  // Result "1" is given for TX placed before Q=, and "2" for a repeated Q=. An unknown DIM still
  // returns "0" with its message, and Q=P alone empties neither queue.
  const Case cases[] = {
      {"emptyq Q=P TX RX", "0", "...emptying DIM P RX queue...", true, true},
      {"emptyq q=p tx", "0", "...emptying DIM P TX queue...", true, false},
      {"emptyq Q=P", "0", "", false, false},
      {"emptyq TX Q=P", "1", "EMPTYQ err.1: parameter \"TX\" not valid.", false, false},
      {"emptyq Q=P Q=B rx", "2", "EMPTYQ err.2: queue \"P\" already set.", false, false},
      {"emptyq Q=NOSUCH TX", "0", "...error emptying DIM NOSUCH queue. DIM no exists", false, false},
      {"emptyq Q=_PROC_", "0", "...emptying main background process user command queue...", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    exec("emptyq fl=e Q=P TX RX");
    fill();
    std::string r;
    std::string out = shown(c.line, &r);
    EXPECT_EQ(r, c.result);
    if (*c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(inbox().empty(), c.txEmptied);
    // The receive queue counts as empty only when it has no handed and no pending lines.
    EXPECT_EQ(p->rx().cmd.handedCount() + p->rx().cmd.pendingCount() == 0, c.rxEmptied);
  }
}

}  // namespace
