// The real program against the device-network simulator program: a NUV DIM
// connected over a pseudo-terminal (NUV232) and over loopback UDP (NUVUDP)
// sends requests, shows the decoded replies, keeps the REPLY item and the
// event pages, paces its frames by the interface's status in phase mode and
// runs at CRC level 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nuv/sim/sim_process.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

// The end of the output for a failure message, without the interface's
// cyclic status lines (and their hex lines), which would hide the rest.
std::string tail(ZavorProcess& z) {
  std::string o = z.output(), kept;
  size_t at = 0;
  bool skipHex = false;
  while (at < o.size()) {
    size_t e = o.find('\n', at);
    if (e == std::string::npos) e = o.size() - 1;
    std::string line = o.substr(at, e + 1 - at);
    at = e + 1;
    if (line.find("GETNUVDATA") != std::string::npos) {
      skipHex = true;
      continue;
    }
    if (skipHex && line.rfind("[FA-", 0) == 0) continue;
    skipHex = false;
    kept += line;
  }
  return kept.size() > 4000 ? kept.substr(kept.size() - 4000) : kept;
}

// Runs a command line and waits for the prompt that follows its output.
void run(ZavorProcess& z, const std::string& line) {
  size_t m = z.mark();
  z.sendLine(line);
  z.expectSince(m, "\n...", 0ms);
  z.expectSince(m, " > ", 3s);
}

// The value line READ prints for an address ("" when none came). Display
// lines of the receive thread that come in between are skipped.
std::string readText(ZavorProcess& z, const std::string& address) {
  size_t m = z.mark();
  const std::string echo = "read " + address;
  z.sendLine(echo);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    z.expectSince(m, "\x01", 20ms);  // lets the output come in
    std::string out = z.output().substr(m);
    size_t a = out.rfind(echo);
    if (a == std::string::npos || out.find(" > ", a) == std::string::npos) continue;
    a = out.find("\r\n", a);
    while (a != std::string::npos) {
      size_t b = out.find("\r\n", a + 2);
      if (b == std::string::npos) return "";
      std::string line = out.substr(a + 2, b - a - 2);
      if (!line.empty() && line.rfind(" RX> ", 0) != 0 && line.rfind("[FA-", 0) != 0) return line;
      a = b;
    }
    return "";
  }
  return "";
}

bool waitRead(ZavorProcess& z, const std::string& address, const std::string& want,
              std::chrono::milliseconds within = 5s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (readText(z, address) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void start(ZavorProcess& z) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  size_t m = z.mark();
  z.sendLine("dimnew name=N type=NUV");
  ASSERT_TRUE(z.expectSince(m, "...new DIM N:NUV created.")) << tail(z);
}

enum class Line { Serial, Udp };

struct Session {
  TempDir dir;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<ZavorProcess> z;
  int rxPort = 0;
};

// Gives the simulator a command and waits until it has taken it: it takes
// its commands in order, so once it answers a dump sent after it, the next
// request cannot meet it in its old state.
void simCommandTaken(Session& s, const std::string& line) {
  s.sim->command(line);
  s.sim->command("dump A1 0");
  ASSERT_EQ(s.sim->readLine(std::chrono::milliseconds(5000)).rfind("BLOCK A1 0 ", 0), 0u) << line;
}

// Starts the simulator on the line kind with the options, the program with a
// NUV DIM N connected to it.
void open(Session& s, Line kind, std::vector<std::string> simArgs, bool cyclicStatus = true) {
  if (kind == Line::Serial) {
    simArgs.insert(simArgs.begin(), "--pty");
  } else {
    s.rxPort = e2e_freeUdpPort();
    simArgs.insert(simArgs.begin(), {"--udp", "0", "--peer", std::to_string(s.rxPort)});
  }
  s.sim = std::make_unique<SimProcess>(simArgs);
  ASSERT_FALSE(s.sim->first().empty()) << "nuvsim did not start";
  s.z = std::make_unique<ZavorProcess>(s.dir);
  start(*s.z);
  size_t m = s.z->mark();
  if (kind == Line::Serial) {
    s.z->sendLine("com dim=N ms=1 conn on tx NUV232 " + s.sim->where() + " 115200 rx _SHARE_");
  } else {
    s.z->sendLine("com dim=N ms=1 conn on tx NUVUDP 127.0.0.1 " + s.sim->where() + " rx NUVUDP 127.0.0.1 " +
                  std::to_string(s.rxPort));
  }
  ASSERT_TRUE(s.z->expectSince(m, " > \r\n")) << tail(*s.z);
  // The interface's cyclic status reaches the DIM.
  if (cyclicStatus) {
    ASSERT_TRUE(waitRead(*s.z, "N.TXOK", "1")) << tail(*s.z);
  }
}

class NuvLine : public ::testing::TestWithParam<Line> {};

// A request and its reply, the display with and without BINECHO, the REPLY
// item, and the inputs of a device through GET_IO and NUVUPDATE.
TEST_P(NuvLine, RequestReplyDisplayAndEventPages) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, GetParam(), {"--device", "A1:di", "--status-period", "0"}, false));
  ZavorProcess& z = *s.z;

  size_t m = z.mark();
  run(z, "flag binecho_on");
  z.sendLine("send back N PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "[N] (...) A1 GET_INFO D0 Quastovar.QS.DI1")) << tail(z);
  // BINECHO: the frame's bytes follow the line.
  std::string after = z.output().substr(m);
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(after, sm, std::regex("\\[N\\] \\(\\.\\.\\.\\) A1 GET_INFO D0[^\\r]*\\r\\n\\[FA-([0-9A-F]{2}-)+F5\\]")))
      << tail(z);
  // The DIM now knows the device's kind, so the REPLY of the next answer
  // carries its label.
  m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "[N] (QS-DI1) A1 GET_INFO D0")) << tail(z);
  // The item shows each blank of the line as "___".
  EXPECT_EQ(readText(z, "N.REPLY>S"), "(QS-DI1)___A1___GET_INFO___D0___Quastovar.QS.DI1.V1.4") << tail(z);

  // Inputs 1 and 3 on: GET_IO stores them on RX, NUVUPDATE makes them STS,
  // CHG and UP; a second update without change clears CHG and UP.
  ASSERT_NO_FATAL_FAILURE(simCommandTaken(s, "inputs A1 5"));
  m = z.mark();
  run(z, "flag binecho_off");
  z.sendLine("send back N PUT_IO A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_IO")) << tail(z);
  ASSERT_TRUE(waitRead(z, "N.RX.A1.IO1", "1")) << tail(z);
  run(z, "nuvupdate dim=N");
  struct {
    const char* address;
    const char* want;
  } const first[] = {{"N.STS.A1.IO1", "1"}, {"N.STS.A1.IO2", "0"}, {"N.STS.A1.IO3", "1"},
                     {"N.CHG.A1.IO1", "1"}, {"N.UP.A1.IO3", "1"},  {"N.UP.A1.IO2", "0"}};
  for (auto& c : first) EXPECT_EQ(readText(z, c.address), c.want) << c.address << tail(z);
  run(z, "nuvupdate dim=N");
  for (const char* a : {"N.CHG.A1.IO1", "N.UP.A1.IO3"}) EXPECT_EQ(readText(z, a), "0") << a << tail(z);
  EXPECT_EQ(readText(z, "N.STS.A1.IO1"), "1");
}

// Phase mode: the first frame waits for the interface's TxOk status and goes
// out; while the interface reports TxBusy the next one times out and is not
// sent. The PH option stays for later lines.
TEST_P(NuvLine, PhaseModePacedByStatusAndBusBusy) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, GetParam(), {"--device", "A1:do", "--status-period", "50", "--busy", "4000"}));
  ZavorProcess& z = *s.z;
  size_t m = z.mark();
  z.sendLine("send back N PUT_INFO A1 PH");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  EXPECT_EQ(readText(z, "N.PHASE"), "1");
  // The device request made the interface busy for 4 s.
  m = z.mark();
  z.sendLine("send back N PUT_IO A1");
  const std::string busy = GetParam() == Line::Serial ? " Transmit timeout: Bus busy " : "Transmit timeout. Bus busy.";
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    std::this_thread::sleep_for(100ms);
    size_t k = z.mark();
    z.sendLine("dimnew list=N.RX");
    z.expectSince(k, "N.RX.B7>", 2s);
    seen = z.output().substr(m).find(busy) != std::string::npos;
  }
  EXPECT_TRUE(seen) << tail(z);
  EXPECT_EQ(z.output().substr(m).find("GET_IO"), std::string::npos) << tail(z);
}

// NOPHASE and NOPH switch phase mode off for the lines after them, whether
// it was set through the PHASE item or by PH; PH switches it on again.
TEST_P(NuvLine, NophaseLinesSwitchPhaseModeOff) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, GetParam(), {"--device", "A1:do", "--status-period", "50"}));
  ZavorProcess& z = *s.z;
  run(z, "put N.PHASE 1");
  size_t m = z.mark();
  z.sendLine("send back N NOPHASE PURGE PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  EXPECT_EQ(readText(z, "N.PHASE"), "0");
  m = z.mark();
  z.sendLine("send back N PUT_IO A1 PH");
  ASSERT_TRUE(z.expectSince(m, " A1 GET_IO OUT")) << tail(z);
  EXPECT_EQ(readText(z, "N.PHASE"), "1");
  m = z.mark();
  z.sendLine("send back N NOPH PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  EXPECT_EQ(readText(z, "N.PHASE"), "0");
}

// Replies that arrive split in two writes, with noise around them and late,
// are still decoded; the noise is reported as error lines, not as replies.
TEST_P(NuvLine, SplitNoisyAndLateFrames) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, GetParam(),
                               {"--device", "A1:di", "--status-period", "0", "--noise-before", "11-22",
                                "--noise-after", "33", "--split", "5", "--split-gap", "30", "--delay", "200"},
                               false));
  ZavorProcess& z = *s.z;
  for (int i = 0; i < 3; ++i) {
    size_t m = z.mark();
    z.sendLine("send back N PUT_INFO A1");
    ASSERT_TRUE(z.expectSince(m, " A1 GET_INFO D0 Quastovar.QS.DI1.V1.4")) << i << tail(z);
    EXPECT_TRUE(z.expectSince(m, "ERR: ")) << tail(z);
  }
  // Frames that never come: nothing is shown, later frames still are.
  ASSERT_NO_FATAL_FAILURE(simCommandTaken(s, "drop 1"));
  size_t m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  EXPECT_FALSE(z.expectSince(m, "GET_INFO", 1000ms)) << tail(z);
  z.sendLine("send back N PUT_IO A1");
  EXPECT_TRUE(z.expectSince(m, " A1 GET_IO IN")) << tail(z);
}

// A GET_DATA reply of A7 whose record holds the bytes of a whole key frame
// followed by a start byte, in one write (one datagram), split right after
// the inner stop byte with a pause between the parts, and with two inner key
// frames back to back: one GET_DATA line each time, no error line, no key
// press and no stored key. A key frame on its own is still a key press.
TEST_P(NuvLine, ReplyHoldingKeyFramesIsOneReply) {
  const std::string reply = "FA-18-26-0C-09-70-00-71-FA-06-55-DD-AA-00-F5-FA-01-02-03-04-05-06-07-08-F5";
  const std::string twoKeys = "FA-18-26-0C-0E-70-00-71-FA-06-55-DD-AA-00-F5-FA-06-55-DD-AA-00-F5-01-02-F5";
  struct Case {
    std::vector<std::string> split;  // the simulator's split of every frame
    std::vector<std::string> frames;
  } const cases[] = {
      {{}, {reply, twoKeys}},
      {{"--split", "15", "--split-gap", "30"}, {reply, twoKeys}},
      {{"--split", "22", "--split-gap", "30"}, {twoKeys}},
  };
  for (const Case& c : cases) {
    Session s;
    std::vector<std::string> args = {"--device", "A1:do", "--status-period", "0"};
    args.insert(args.end(), c.split.begin(), c.split.end());
    ASSERT_NO_FATAL_FAILURE(open(s, GetParam(), args, false));
    ZavorProcess& z = *s.z;
    // Replies shown; a read gap far above the pause between the parts.
    run(z, "com dim=N rxms=1000");
    size_t m = z.mark();
    z.sendLine("send back N PUT_INFO A1");
    ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
    for (const std::string& f : c.frames) {
      m = z.mark();
      s.sim->command("emit " + f);
      ASSERT_TRUE(z.expectSince(m, "[N] (...) A7 GET_DATA D0 ID1 ")) << f << tail(z);
      // Past the read gap nothing more came of it.
      EXPECT_FALSE(z.expectSince(m, "KEYPRESS", 1500ms)) << f << tail(z);
      EXPECT_EQ(z.output().substr(m).find("ERR: "), std::string::npos) << f << tail(z);
      EXPECT_EQ(readText(z, "N.RX.A5.K1"), "0") << f << tail(z);
    }
    m = z.mark();
    s.sim->command("emit FA-06-55-DD-AA-00-F5");
    EXPECT_TRUE(z.expectSince(m, "A5 KEYPRESS")) << tail(z);
    EXPECT_TRUE(waitRead(z, "N.RX.A5.K1", "1")) << tail(z);
  }
}

// CRC level 1 end to end: the option sets the DIM's level, the device at
// level 1 answers, and a later line without the option stays at level 1. A
// device at level 0 refuses the level-1 request.
TEST_P(NuvLine, CrcLevelOneAndMismatch) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, GetParam(), {"--device", "A1:do:1", "--device", "A2:do:0"}));
  ZavorProcess& z = *s.z;
  size_t m = z.mark();
  z.sendLine("send back N PUT_INFO A1 CRC=1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  EXPECT_EQ(readText(z, "N.CRC"), "1");
  m = z.mark();
  z.sendLine("send back N PUT_IO A1");
  ASSERT_TRUE(z.expectSince(m, " A1 GET_IO OUT")) << tail(z);
  // Level 1 towards a device at level 0: no answer comes back.
  m = z.mark();
  z.sendLine("send back N PUT_INFO A2");
  EXPECT_FALSE(z.expectSince(m, "A2 GET_INFO D0", 1500ms)) << tail(z);
  // Back at level 0 the device at level 1 refuses instead.
  m = z.mark();
  z.sendLine("send back N PUT_INFO A2 CRC=0");
  ASSERT_TRUE(z.expectSince(m, "A2 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  EXPECT_FALSE(z.expectSince(m, "A1 GET_INFO D0", 1500ms)) << tail(z);
}

// The cable is pulled (the simulator ends, closing the line's master side);
// with automatic reconnection the DIM reopens its device path, a symlink now
// pointing at a new simulator's line, and talks to it. NUVUSB is stored as
// NUV232.
TEST(NuvSerialFaults, PulledCableAndReconnectionToARepointedLink) {
  TempDir dir;
  auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", "--device", "A1:do"});
  ASSERT_FALSE(sim->first().empty());
  const std::string link = dir.file("nuvline");
  ASSERT_EQ(symlink(sim->where().c_str(), link.c_str()), 0);
  ZavorProcess z(dir);
  start(z);
  size_t m = z.mark();
  z.sendLine("com dim=N ms=1 reconn conn on tx NUVUSB " + link + " 115200 rx _SHARE_");
  ASSERT_TRUE(z.expectSince(m, "...DIM N connected")) << tail(z);
  m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);

  sim.reset();
  auto sim2 = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", "--device", "A2:di"});
  ASSERT_FALSE(sim2->first().empty());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(sim2->where().c_str(), link.c_str()), 0);
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    m = z.mark();
    z.sendLine("send back N PUT_INFO A2");
    answered = z.expectSince(m, "A2 GET_INFO D0 Quastovar.QS.DI1", 1000ms);
  }
  EXPECT_TRUE(answered) << tail(z);
}

// A silent UDP peer: after 15 s without a datagram the receive side reports
// a time-out and, with automatic reconnection, reopens its socket; when the
// peer speaks again its replies come through.
TEST(NuvUdpFaults, SilenceReconnectsAndRecovers) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(open(s, Line::Udp, {"--device", "A1:do", "--status-period", "0"}, false));
  ZavorProcess& z = *s.z;
  run(z, "com dim=N reconn");
  size_t m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  ASSERT_TRUE(z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1")) << tail(z);
  ASSERT_NO_FATAL_FAILURE(simCommandTaken(s, "silent 1"));
  m = z.mark();
  z.sendLine("send back N PUT_INFO A1");
  EXPECT_FALSE(z.expectSince(m, "GET_INFO", 17s)) << tail(z);
  s.sim->command("silent 0");
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    m = z.mark();
    z.sendLine("send back N PUT_INFO A1");
    answered = z.expectSince(m, "A1 GET_INFO D0 Quastovar.QS.DO1", 1000ms);
  }
  EXPECT_TRUE(answered) << tail(z);
  // Both threads still run.
  m = z.mark();
  z.sendLine("dimnew list=N.RX");
  ASSERT_TRUE(z.expectSince(m, "N.RX.B7>")) << tail(z);
  EXPECT_NE(z.output().substr(m).find("TX(ON "), std::string::npos) << tail(z);
  EXPECT_NE(z.output().substr(m).find("RX(ON "), std::string::npos) << tail(z);
}

INSTANTIATE_TEST_SUITE_P(Lines, NuvLine, ::testing::Values(Line::Serial, Line::Udp),
                         [](const auto& info) { return info.param == Line::Serial ? "Serial" : "Udp"; });

}  // namespace
