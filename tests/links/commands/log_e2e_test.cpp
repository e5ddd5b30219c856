// Two real programs linked over loopback UDP: the sending side keeps a
// transmit log of its lines, written by its background process at the save
// period, trimmed to its size cap and switched on and off by LOG.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

bool waitValue(ZavorProcess& z, const std::string& address, long want) {
  return e2e_waitValue(z, address, want, 60);
}

void start(ZavorProcess& z) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=C type=i32 size=40");
  z.sendLine("dimnew name=U type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM U:I32 created.")) << z.output();
  ASSERT_TRUE(e2e_runBackground(z)) << z.output();
}

// Waits until the file holds text. The save period is 1 s; a loaded
// machine (two cores shared with other test programs, disks busy with their
// writes) may hold a save back for several seconds.
bool waitFileHas(const TempDir& d, const std::string& name, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (access(d.file(name).c_str(), F_OK) == 0 && d.read(name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What the sending program tells of its DIM and its background process, and
// the file as it is, for a failure's message.
std::string state(ZavorProcess& z, const TempDir& d, const std::string& name) {
  const size_t m = z.mark();
  z.sendLine("info dim=U");
  z.sendLine("proc info");
  z.expectSince(m, "Last status: ", 5s);
  std::this_thread::sleep_for(500ms);
  return z.output().substr(m) + "\n--- " + name + ":\n" + d.read(name);
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(LogEndToEnd, TransmitLogOfALinkBetweenTwoPrograms) {
  TempDir d1, d2;
  const std::string p2 = std::to_string(e2e_freeUdpPort());
  ZavorProcess a(d1, {"LOGO=0"});
  start(a);
  ZavorProcess b(d2, {"LOGO=0"});
  start(b);
  a.sendLine("com dim=U ms=1 txconn txon tx UDP 127.0.0.1 " + p2);
  b.sendLine("com dim=U ms=1 rxconn rxon rx UDP any " + p2);
  ASSERT_TRUE(a.expect("...starting TX process for DIM U")) << a.output();
  ASSERT_TRUE(b.expect("...starting RX process for DIM U")) << b.output();

  size_t m = a.mark();
  a.sendLine("log dim=U fl=L txlog=on txdata=put,C.1 txsavetime=1 txfile=tx.log");
  ASSERT_TRUE(a.expectSince(m, " TX status: ON\r\n", 5s)) << a.output().substr(m);
  EXPECT_TRUE(a.expectSince(m, " TX data: put C.1 \r\n")) << a.output().substr(m);
  EXPECT_TRUE(a.expectSince(m, " TX file: tx.log\r\n"));

  a.sendLine("send U put C.1 41");
  ASSERT_TRUE(waitValue(b, "C.1", 41)) << b.output();
  a.sendLine("send U read C.0");
  ASSERT_TRUE(waitFileHas(d1, "tx.log", "put C.1 41")) << a.output();
  std::string text = d1.read("tx.log");
  static const std::regex record("\n<PUT><C\\.1>\n\\[[0-9]{4}(\\.[0-9]{2}){5}\\.[0-9]{3}\\] \nput C\\.1 41\n");
  EXPECT_TRUE(std::regex_search(text, record)) << text;
  EXPECT_EQ(text.find("read C.0"), std::string::npos);  // no pattern in it
  struct stat st;
  ASSERT_EQ(stat(d1.file("tx.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Switched off: lines go on travelling but are not logged.
  a.sendLine("log dim=U txlog=off");
  a.sendLine("send U put C.2 42");
  ASSERT_TRUE(waitValue(b, "C.2", 42));
  // On again with a cap of 1 kB: the file keeps its newest part.
  m = a.mark();
  a.sendLine("log dim=U fl=L txlog=on txmaxsize=1");
  ASSERT_TRUE(a.expectSince(m, " TX file size: 1 KB.\r\n", 5s)) << a.output().substr(m);
  for (int i = 3; i < 40; ++i) {
    m = a.mark();
    a.sendLine("send U put C." + std::to_string(i) + " " + std::to_string(i));
    ASSERT_TRUE(a.expectSince(m, " > ")) << a.output().substr(m);  // reads what the program printed
  }
  // SEND lines typed while an earlier batch is with the background process
  // wait in the prompt queue; any other line runs what waits.
  a.sendLine("read C.0");
  ASSERT_TRUE(waitValue(b, "C.39", 39)) << d1.read("tx.log");
  ASSERT_TRUE(waitFileHas(d1, "tx.log", "put C.39 39\n")) << state(a, d1, "tx.log");
  text = d1.read("tx.log");
  EXPECT_LE(text.size(), 1025u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("put C.2 42"), std::string::npos);
  EXPECT_EQ(text.find("put C.1 41"), std::string::npos);  // trimmed away
  EXPECT_EQ(count(text, "put C.39 39\n"), 1u);

  for (ZavorProcess* z : {&a, &b}) {
    m = z->mark();
    z->sendLine("finish");
    ASSERT_TRUE(z->expectSince(m, "Exit ? (Y/N) ")) << z->output();
    z->sendLine("y");
    EXPECT_TRUE(z->expectSince(m, "ZAVOR session end.", 15s)) << z->output();
    EXPECT_TRUE(z->waitExit(15s));
  }
}

}  // namespace
