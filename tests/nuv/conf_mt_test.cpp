// Device configuration against the device-network simulator on a
// pseudo-terminal: NUVCONFR and NUVCONFW run through the dispatcher while
// the NUV DIM's own transmit and receive threads carry the frames, at the
// transmit thread's default sleep time and at a short one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/base64.h"
#include "common/files.h"
#include "console/finish.h"
#include "links/link_fixture.h"
#include "nuv/nuv_conf.h"
#include "nuv/sim/nuv_sim.h"
#include "support/run_line.h"

namespace {

using nuvsim::Device;
using nuvsim::Kind;
using nuvsim::Network;

const std::string kMark = "\\\\\\";

int node(const char* name) { return nuvsim::nodeNumber(name); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Nibbles of a block from hex digits.
std::vector<uint8_t> nibbles(const std::string& hex) {
  std::vector<uint8_t> n;
  for (char c : hex) n.push_back(static_cast<uint8_t>(std::stoi(std::string(1, c), nullptr, 16)));
  return n;
}

// An output device whose blocks all differ from a blank one's; each value
// is one the device's replies show and its writes take back.
void configureOutput(Device& d, const std::string& adminPwd) {
  d.blocks[1] = std::vector<uint8_t>(42, 0);  // A1K1.O21, B7K3.O31
  d.blocks[1].front() = 3;
  d.blocks[1].back() = 5;
  d.blocks[3] = nibbles("64");                                        // OUT3LNKPRT O1 4*1M
  d.blocks[8] = nibbles("A5");                                        // COMENABLE flags
  d.blocks[9] = nibbles("0C");                                        // OUT1LOCKPRT 1.2
  d.blocks[10] = nibbles("19");                                       // OUT2LOCKPRT 2.5
  d.blocks[11] = nibbles("FA");                                       // OUT3LOCKPRT 25.0
  d.blocks[12] = nibbles("5");                                        // OUTLOCK O31
  d.blocks[13] = nibbles("12");                                       // OUT1PLSPRT 1.8
  d.blocks[14] = nibbles("64");                                       // OUT2PLSPRT 10.0
  d.blocks[15] = nibbles("01");                                       // OUT3PLSPRT 0.1
  d.setPassword(0, adminPwd);
  d.setPassword(1, "111111111111111");
  d.setPassword(2, "222222222222222");
  d.setPassword(3, "333333333333333");
}

class ConfFixture : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    flag_set(qsf_echo);
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    LinkTest::TearDown();
    server_.stop();
    if (chdir(cwd_) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
  }

  // The NUV DIM NET on the simulator's line, its transmit thread at txMs.
  void open(int txMs) {
    server_.start();
    ASSERT_EQ(exec("dimnew fl=e name=NET type=NUV"), "0");
    exec("com fl=e dim=NET txms=" + std::to_string(txMs) + " conn on tx NUV232 " + port_.slavePath() +
         " 115200 rx _SHARE_");
    ASSERT_TRUE(waitFor([&] { return runs("NET", true) && runs("NET", false); }, 5000));
  }
  template <class F>
  auto sim(F f) {
    return server_.with(f);
  }
  // Runs a line with output on; result and what it printed.
  std::string run(const std::string& line, std::string& result) { return test_runCaptured(line, result); }
  // The configuration files made in the test's directory.
  std::vector<std::string> confFiles() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".qsconf") != std::string::npos) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  static std::string ram(const std::string& text) { return "RAM=" + b64_encode(text); }
  // Requests the interface could not deliver (no device at their node).
  int undelivered() {
    return sim([](Network& n) { return int{n.counters()[5]}; });
  }

  Network net_;
  nuvsim::PtyPort port_;
  nuvsim::Server server_{net_, port_};
  char cwd_[4096] = {};
};

class ConfTest : public ConfFixture, public ::testing::WithParamInterface<int> {};

// Two output devices read into one generated file: two whole blocks in the
// order the items are read, passwords in the file but masked on the console,
// the file private; without FILE= nothing is saved and the result is "1".
// Configuration mode is entered with each node's stored password.
TEST_P(ConfTest, ReadsTwoOutputDevicesIntoOneFile) {
  sim([](Network& n) {
    Device& a1 = n.addDevice(node("A1"), Kind::Output);
    configureOutput(a1, "000000000000000");
    a1.needConfMode = true;
    n.addDevice(node("A2"), Kind::Output).needConfMode = true;
  });
  ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  std::string r;
  const std::string out = run("nuvconfr dim=net dev=a1,a2 file=_ fl=v", r);
  EXPECT_EQ(r, "0") << out;
  const std::vector<std::string> files = confFiles();
  ASSERT_EQ(files.size(), 1u) << out;
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(NUVCONF_NET_\d{4}(\.\d\d){5}\.\d{3}\.qsconf)"))) << files[0];
  struct stat st {};
  ASSERT_EQ(stat(path(files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text;
  std::string err;
  ASSERT_TRUE(file_readAll(path(files[0]), text, err)) << err;
  const std::string a1 = kMark + "NUV= NET.A1\n" + kMark + "INFO= Quastovar.QS.DO1.V1.4\n" + kMark +
                         "COMENABLE= COMENABLE_on IOSW_off ADMPWD_on OUTPWD_off DATA_off O3_on O2_off O1_on\n" +
                         kMark + "ADMPWD= 000000000000000\n" + kMark + "IO1PWD= 111111111111111\n" + kMark +
                         "IO2PWD= 222222222222222\n" + kMark + "IO3PWD= 333333333333333\n" + kMark +
                         "OUTMAP= A1K1.O21 B7K3.O31\n" + kMark + "OUT1PLSPRT= 1.8\n" + kMark + "OUT2PLSPRT= 10.0\n" +
                         kMark + "OUT3PLSPRT= 0.1\n" + kMark + "OUTLOCK= O31\n" + kMark + "OUT1LOCKPRT= 1.2\n" +
                         kMark + "OUT2LOCKPRT= 2.5\n" + kMark + "OUT3LOCKPRT= 25.0\n" + kMark +
                         "OUT3LNKPRT= O1 4*1M\n" + kMark + "END\n\n";
  ASSERT_EQ(text.substr(0, a1.size()), a1);
  const std::string a2 = text.substr(a1.size());
  EXPECT_EQ(a2.rfind(kMark + "NUV= NET.A2\n", 0), 0u) << a2;
  EXPECT_EQ(std::count(a2.begin(), a2.end(), '\n'), 18) << a2;
  EXPECT_NE(a2.find(kMark + "OUTMAP= \n"), std::string::npos) << a2;
  EXPECT_EQ(a2.substr(a2.size() - 8), kMark + "END\n\n");

  EXPECT_NE(out.find("...configuration data read from device NET.A1"), std::string::npos) << out;
  EXPECT_NE(out.find("...configuration data read from device NET.A2"), std::string::npos) << out;
  EXPECT_NE(out.find(kMark + "IO1PWD= ***"), std::string::npos) << out;
  for (const char* pwd : {"111111111111111", "000000000000000"}) EXPECT_EQ(out.find(pwd), std::string::npos) << out;

  // Without FILE= the same read saves nothing.
  const std::string again = run("nuvconfr dim=NET dev=A2", r);
  EXPECT_EQ(r, "1") << again;
  EXPECT_NE(again.find("...configuration data read from device NET.A2"), std::string::npos) << again;
  EXPECT_EQ(confFiles().size(), 1u);
}

// Cloning: a device's configuration read into a file and written into a
// blank device at its place with read-back; the blank device then holds the
// same blocks (its identity block is read only), and FL=X takes it out of
// configuration mode with the password just written.
TEST_P(ConfTest, ClonesADeviceOntoABlankOne) {
  sim([](Network& n) { configureOutput(n.addDevice(node("A1"), Kind::Output), "424242424242424"); });
  ASSERT_NO_FATAL_FAILURE(open(GetParam()));
  std::string r;
  std::string out = run("nuvconfr dim=NET dev=A1 file=source.qsconf", r);
  ASSERT_EQ(r, "0") << out;
  const auto source = sim([](Network& n) { return n.device(node("A1"))->blocks; });
  sim([](Network& n) {
    n.removeDevice(node("A1"));
    n.addDevice(node("A1"), Kind::Output).needConfMode = true;
  });
  // The blank device's password, as the operator would set it for the node.
  ASSERT_EQ(exec("put fl=e NET.A1.ADMPWD 000000000000000"), "0");

  out = run("nuvconfw file=source.qsconf fl=cx", r);
  EXPECT_EQ(r, "0") << out;
  EXPECT_EQ(out.find("...write ERROR"), std::string::npos) << out;
  EXPECT_EQ(count(out, "...write OK"), 14u) << out;
  EXPECT_NE(out.find("...configured DIMS:\n > NET"), std::string::npos) << out;
  EXPECT_NE(out.find("...no configuration errors"), std::string::npos) << out;
  EXPECT_EQ(out.find("424242424242424"), std::string::npos) << out;
  const auto clone = sim([](Network& n) { return n.device(node("A1"))->blocks; });
  for (int b = 1; b < 16; ++b)
    if (b != 2) {
      EXPECT_EQ(clone[b], source[b]) << "block " << b;
    }
  EXPECT_TRUE(waitFor([&] { return !sim([](Network& n) { return n.device(node("A1"))->confMode; }); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(TxSleep, ConfTest, ::testing::Values(100, 10),
                         [](const auto& info) { return "TXMS" + std::to_string(info.param); });

// The rest needs no second sleep time.
class ConfFastTest : public ConfFixture {};

// A device that does not answer: its INFO item times out with the REPLY
// item's reset value after half a second, the six common items are all
// that is asked, and the read fails. A node that is no device node fails
// at once. Configuration mode still goes to all fourteen nodes.
TEST_F(ConfFastTest, SilentDeviceAndUnknownNode) {
  sim([](Network& n) { n.addDevice(node("B7"), Kind::Input).needConfMode = true; });
  ASSERT_NO_FATAL_FAILURE(open(10));
  std::string r;
  const std::string out = run("nuvconfr dim=NET dev=A3,,B9 file=none.qsconf", r);
  EXPECT_EQ(r, "1") << out;
  EXPECT_NE(out.find("...error reading configuration data from device NET.A3"), std::string::npos) << out;
  EXPECT_NE(out.find("...error reading configuration data from device NET.B9"), std::string::npos) << out;
  EXPECT_TRUE(confFiles().empty());
  EXPECT_TRUE(waitFor([&] { return sim([](Network& n) { return n.device(node("B7"))->confMode; }); }, 3000));

  std::string text;
  EXPECT_FALSE(nuvconf_readDevice("NET", "a3", text));
  EXPECT_EQ(text.rfind(kMark + "NUV= NET.A3\n" + kMark + "INFO= ERROR_REPLY_TOMEOUT [0]\n", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
  for (const char* item : {"COMENABLE", "ADMPWD", "IO3PWD"})
    EXPECT_NE(text.find(kMark + item + "= ERROR_REPLY_TOMEOUT ["), std::string::npos) << item << text;
  EXPECT_EQ(text.substr(text.size() - 8), kMark + "END\n\n");
  text.clear();
  EXPECT_FALSE(nuvconf_readDevice("NOPE", "A1", text));
  EXPECT_EQ(text, kMark + "END\n\n");
}

// The command leaves phase mode off, and with FL=P on: also once the
// transmit thread has sent the lines with NOPHASE still queued when the
// command ended (EXITCONFMODE to fourteen nodes, SETNUVNODE_0), after which
// lines go out paced by the interface's status.
TEST_F(ConfFastTest, PhaseModeOnAfterwardsOnlyWithFlP) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  // The queue empty and the pass that took its last line over.
  const auto settled = [] {
    EXPECT_TRUE(nuvconf_waitTxDrained("NET"));
    EXPECT_TRUE(waitSidePasses("NET", true, 2));
  };
  ASSERT_EQ(exec("put fl=e NET.PHASE 1"), "0");
  std::string r;
  std::string out = run("nuvconfr dim=NET dev=A1 fl=x0", r);
  settled();
  EXPECT_EQ(get("NET.PHASE"), 0) << out;
  out = run("nuvconfr dim=NET dev=A1 fl=xp0", r);
  EXPECT_NE(out.find("...setting \"phase\" mode for DIM NET"), std::string::npos) << out;
  EXPECT_EQ(out.find("...error"), std::string::npos) << out;
  settled();
  EXPECT_EQ(get("NET.PHASE"), 1) << out;
  std::string info;
  nuvconf_queryItem(info, "NET", "A1", "put_info");
  EXPECT_EQ(info, kMark + "INFO= Quastovar.QS.DO1.V1.4\n");
  EXPECT_EQ(get("NET.PHASE"), 1);
  EXPECT_EQ(outMsg("NET", true), "");
}

// FL=P: phase mode is on when the command returns, though the lines it
// queued with NOPHASE (EXITCONFMODE to fourteen nodes, SETNUVNODE_0) were
// still waiting at the transmit thread's 100 ms, and it does not go on and
// off again on the way; a write of PHASE right after the command stands.
TEST_F(ConfFastTest, PhaseModeOnWhenTheCommandReturns) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(100));
  auto* nuv = dim_as<TdimNuv>(dim("NET").get());
  ASSERT_NE(nuv, nullptr);
  const auto phase = [nuv] {
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    return int{nuv->ifStat.phase};
  };
  const auto settled = [] {
    EXPECT_TRUE(nuvconf_waitTxDrained("NET"));
    EXPECT_TRUE(waitSidePasses("NET", true, 2));
  };
  ASSERT_EQ(exec("put fl=e NET.PHASE 1"), "0");
  // The values PHASE takes while NUVCONFW runs and until its lines are gone.
  std::vector<int> values;
  std::atomic<bool> sampling{true};
  std::atomic<bool> sampled{false};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int v = phase();
      if (values.empty() || values.back() != v) values.push_back(v);
      sampled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  if (!waitFor([&] { return sampled.load(); }, 5000)) {
    sampling = false;
    sampler.join();
    FAIL() << "the sampler did not start";
  }
  const std::string text = kMark + "NUV= NET.A1\n" + kMark + "OUTLOCK= O31\n" + kMark + "END\n";
  std::string r;
  std::string out = run("nuvconfw " + ram(text) + " fl=xp0", r);
  const int atReturn = phase();
  settled();
  sampling = false;
  sampler.join();
  EXPECT_EQ(atReturn, 1) << out;
  EXPECT_EQ(values, (std::vector<int>{1, 0, 1})) << out;
  EXPECT_EQ(out.find("...error"), std::string::npos) << out;
  EXPECT_EQ(phase(), 1);

  out = run("nuvconfr dim=NET dev=A1 fl=xp", r);
  EXPECT_EQ(phase(), 1) << out;
  ASSERT_EQ(exec("write fl=e NET.PHASE 0"), "0");
  settled();
  EXPECT_EQ(phase(), 0) << out;
  EXPECT_EQ(out.find("...error"), std::string::npos) << out;
}

// The reply wait sleeps until the receive thread stores a line: a device
// that never answers costs the half second of the time-out in a few
// wake-ups (the interface's status lines), not one a millisecond; an
// answering device's reply ends the wait as before.
TEST_F(ConfFastTest, ReplyWaitSleepsUntilALineIsStored) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  const auto switches = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
  };
  std::string info;
  const long before = switches();
  nuvconf_queryItem(info, "NET", "A3", "put_info");
  const long waits = switches() - before;
  EXPECT_EQ(info.rfind(kMark + "INFO= ERROR_REPLY_TOMEOUT [", 0), 0u) << info;
  EXPECT_LT(waits, 60);
  nuvconf_queryItem(info, "NET", "A1", "put_info");
  EXPECT_EQ(info, kMark + "INFO= Quastovar.QS.DO1.V1.4\n");
}

// A device that keeps another value: the read-back shows it, the item is
// listed under the errors and the run's result is "1".
TEST_F(ConfFastTest, DeviceThatKeepsAnotherValue) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output).keepBlocks = 1u << 13; });
  ASSERT_NO_FATAL_FAILURE(open(10));
  const std::string text = kMark + "NUV= NET.A1\n" + kMark + "OUT1PLSPRT= 1.8\n" + kMark + "OUTLOCK= O31\n" +
                           kMark + "ADMPWD= 765432107654321\n" + kMark + "END\n";
  std::string r;
  const std::string out = run("nuvconfw " + ram(text) + " fl=c", r);
  EXPECT_EQ(r, "1") << out;
  EXPECT_NE(out.find("...write ERROR: 0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("...configuration errors:\n > NET.A1.OUT1PLSPRT:0.0"), std::string::npos) << out;
  EXPECT_EQ(count(out, "...write OK"), 2u) << out;
  EXPECT_EQ(out.find("765432107654321"), std::string::npos) << out;
  sim([](Network& n) {
    EXPECT_EQ(n.device(node("A1"))->blocks[12], nibbles("5"));
    EXPECT_EQ(n.device(node("A1"))->password(0), "765432107654321");
  });
}

// Lines that cannot be used are reported by their index and nothing is
// written from them; the good lines around them still are. The result of
// such a run is "1"; a run whose every item was written is "0".
TEST_F(ConfFastTest, BadLinesReportedAndNotWritten) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  struct Case {
    std::string lines;  // after the block's first line
    const char* shown;  // what the run prints
    int writes;         // WRITE_ requests that reach the device
  } const cases[] = {
      {"OUTLOCK= O31", "...no configuration errors", 1},
      {"OUTLOCKX= O", "...error in configuration line 2: unknown item OUTLOCKX", 0},
      {"COMENABLE= COMENABLE_on IOSW_off",
       "...error in configuration line 2: wrong field count for COMENABLE: 2 value(s), 8 expected", 0},
      {"OUT3LNKPRT= O", "...error in configuration line 2: wrong field count for OUT3LNKPRT", 0},
      {"OUTLOCK= O1\x01\xff", "...error in configuration line 2: not a text line", 0},
      {"OUTLOCK", "...error in configuration line 2: not an item line", 0},
      {"OUTLOCK= O=1", "...error in configuration line 2: not an item line", 0},
      {"COMENABLE= ERROR_REPLY_TOMEOUT [0]", "...error in configuration line 2: COMENABLE holds no value", 0},
      {"OUT1PLSPRT= abc", "...write refused: NET.A1.OUT1PLSPRT", 0},
      {"OUTLOCKX= O\n\\\\\\OUTLOCK= O1", "...error in configuration line 2: unknown item OUTLOCKX", 1},
  };
  for (const Case& c : cases) {
    sim([](Network& n) { n.device(node("A1"))->blockWrites = 0; });
    std::string lines;
    for (const std::string& l : str_split(c.lines, '\n')) lines += (l.rfind(kMark, 0) == 0 ? "" : kMark) + l + "\n";
    const std::string text = kMark + "NUV= NET.A1\n" + lines + kMark + "END\n";
    std::string r;
    const std::string out = run("nuvconfw " + ram(text), r);
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.lines << "\n" << out;
    EXPECT_EQ(r, c.writes == 1 && c.lines.find('\n') == std::string::npos ? "0" : "1") << c.lines << "\n" << out;
    EXPECT_TRUE(waitFor([&] { return sim([](Network& n) { return n.device(node("A1"))->blockWrites; }) == c.writes; },
                        2000))
        << c.lines << "\n" << out;
  }
}

// Device lines that name no usable device: their item lines go nowhere.
TEST_F(ConfFastTest, DeviceLinesThatNameNoDevice) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  struct Case {
    const char* device;
    const char* shown;
  } const cases[] = {
      {"NET.Z9", "...error wrong node: NET.Z9"},
      {"NOPE.A1", "...error reading DIM: NOPE no exists or not NUV type"},
      {"NETA1", "...error in configuration line 3: NUV= needs DIM.NODE"},
      {"NET.A1.B", "...error in configuration line 3: NUV= needs DIM.NODE"},
  };
  for (const Case& c : cases) {
    // After a good block, so that a bad device line must end it.
    const std::string text = kMark + "NUV= NET.A1\n" + kMark + "END\n" + kMark + "NUV= " + c.device + "\n" + kMark +
                             "OUTLOCK= O31\n" + kMark + "END\n";
    std::string r;
    const std::string out = run("nuvconfw " + ram(text), r);
    EXPECT_EQ(r, "1") << c.device;
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.device << "\n" << out;
  }
  // A write would have left with the transmit thread's next passes and been
  // taken in the simulator's passes after them.
  ASSERT_TRUE(waitSidePasses("NET", true, 2));
  ASSERT_TRUE(waitPasses([&] { return static_cast<int64_t>(server_.passes()); }, 3));
  EXPECT_EQ(sim([](Network& n) { return n.device(node("A1"))->blockWrites; }), 0);
}

// LIST shows the lines (passwords masked) with output on and writes
// nothing; with output off it does nothing at all. Words the commands do
// not know are parameter errors that run nothing.
TEST_F(ConfFastTest, ListAndParameterErrors) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  const std::string text = kMark + "NUV= NET.A1\n" + kMark + "ADMPWD= 555555555555555\n" + kMark + "END\n";
  std::string r;
  std::string out = run("nuvconfw list " + ram(text), r);
  EXPECT_EQ(r, "0");
  EXPECT_NE(out.find("...loading configuration RAM data ...\n...loaded.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("configuration cmd line 0: RAM\nconfiguration cmd line 1: NUV= NET.A1\n"
                     "configuration cmd line 2: ADMPWD= ***\nconfiguration cmd line 3: END\n"),
            std::string::npos)
      << out;
  out = run("nuvconfw list fl=e " + ram(text), r);
  EXPECT_EQ(r, "1");
  EXPECT_EQ(out, "");
  struct Case {
    const char* line;
    const char* shown;
  } const cases[] = {
      {"nuvconfr dim=NET dev=A1 colour=red", "NUVCONFR err.1: parameter \"COLOUR=RED\" not valid."},
      {"nuvconfw " "bogus " "list", "NUVCONFW err.1: parameter \"BOGUS\" not valid."},
      {"nuvconfr dev=A1", ""},
      {"nuvconfr dim=NOPE", "...error reading DIM: NOPE no exists or not NUV type"},
      {"nuvconfw file=missing.qsconf", "...load error."},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    if (line.find("bogus") != std::string::npos) line += " " + ram(text);
    out = run(line, r);
    EXPECT_EQ(r, "1") << c.line;
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.line << "\n" << out;
  }
  EXPECT_EQ(sim([](Network& n) { return n.device(node("A1"))->blockWrites; }), 0);
}

// A write that lost its port: the items whose lines never left it are
// named among the errors and the run's result is "1"; the items that left
// their port reached the device. The second DIM's device is pulled once its
// threads run, before the text is written.
TEST_F(ConfFastTest, ItemsThatNeverLeftAPulledPortAreErrors) {
  sim([](Network& n) { n.addDevice(node("A1"), Kind::Output); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  nuvsim::PtyPort pulled;
  ASSERT_EQ(exec("dimnew fl=e name=NET2 type=NUV"), "0");
  exec("com fl=e dim=NET2 txms=10 conn on tx NUV232 " + pulled.slavePath() + " 115200 rx _SHARE_");
  ASSERT_TRUE(waitFor([&] { return runs("NET2", true) && runs("NET2", false); }, 5000));
  pulled.hangUp();
  const std::string text = kMark + "NUV= NET.A1\n" + kMark + "OUTLOCK= O31\n" + kMark + "OUT1PLSPRT= 1.8\n" + kMark +
                           "END\n" + kMark + "NUV= NET2.A1\n" + kMark + "OUTLOCK= O31\n" + kMark +
                           "OUT2PLSPRT= 10.0\n" + kMark + "ADMPWD= 765432107654321\n" + kMark + "END\n";
  std::string r;
  const std::string out = run("nuvconfw " + ram(text), r);
  EXPECT_EQ(r, "1") << out;
  EXPECT_NE(out.find("...configured DIMS:\n > NET\n > NET2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("...configuration errors:\n > NET2.A1.OUTLOCK:not sent\n > NET2.A1.OUT2PLSPRT:not sent\n"
                     " > NET2.A1.ADMPWD:not sent\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("NET.A1.OUT"), std::string::npos) << out;
  EXPECT_EQ(out.find("765432107654321"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return sim([](Network& n) { return n.device(node("A1"))->blockWrites; }) == 2; }, 5000));
}

// A stop of the program (FINISH) or of the background process that runs a
// configuration exchange ends it: a device that answers is read, then the
// next one is silent; once the stop is asked no more than the request on
// its way reaches the interface, and no file is saved from the part read.
struct TexchangeStop {
  const char* name;
  bool write;   // NUVCONFW with read-back, else NUVCONFR
  bool finish;  // FINISH, else PROC END
};

void PrintTo(const TexchangeStop& c, std::ostream* os) { *os << c.name; }

class ConfStopTest : public ConfFixture, public ::testing::WithParamInterface<TexchangeStop> {};

TEST_P(ConfStopTest, AStopEndsTheExchange) {
  const TexchangeStop& c = GetParam();
  sim([](Network& n) { configureOutput(n.addDevice(node("A1"), Kind::Output), "000000000000000"); });
  ASSERT_NO_FATAL_FAILURE(open(10));
  std::string items;
  for (const char* item : {"OUTLOCK= O31", "OUT1PLSPRT= 1.8", "OUT2PLSPRT= 10.0", "OUT3PLSPRT= 0.1"})
    items += kMark + item + "\n";
  std::string command = "nuvconfr dim=NET dev=A1,A2,A3,A4,A5,A6,A7 file=p.qsconf";
  if (c.write) {
    const std::string text = kMark + "NUV= NET.A1\n" + items + kMark + "END\n" + kMark + "NUV= NET.A2\n" + items +
                             kMark + "END\n" + kMark + "NUV= NET.A3\n" + items + kMark + "END\n";
    command = "nuvconfw fl=c " + ram(text);
  }
  procRun();
  const int before = undelivered();
  ASSERT_TRUE(proc_handOverPromptLines({command}));
  // Configuration mode for the thirteen empty nodes, then the first
  // request to A2.
  ASSERT_TRUE(waitFor([&] { return undelivered() >= before + 14; }, 20000));
  const int atStop = undelivered();
  finish_setStuckLimitMs(60000);
  if (c.finish)
    finish_shutdown(false);
  else
    exec("proc end");
  const bool ended = waitFor([] { return !proc_threadAlive(); }, 60000);
  finish_setStuckLimitMs(10000);
  ASSERT_TRUE(ended);
  EXPECT_LE(undelivered() - atStop, 1);
  EXPECT_TRUE(confFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, ConfStopTest,
                         ::testing::Values(TexchangeStop{"ReadFinish", false, true},
                                           TexchangeStop{"ReadProcEnd", false, false},
                                           TexchangeStop{"WriteFinish", true, true},
                                           TexchangeStop{"WriteProcEnd", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
