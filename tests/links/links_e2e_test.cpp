// Two real programs linked to each other: command lines go both ways over
// loopback UDP and over mailbox files, enciphered (cipher and hash mode and
// the IDEA pass-phrase mode) and compressed, and run at the other side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

int freePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  close(fd);
  return p;
}

long readValue(ZavorProcess& z, const std::string& address) {
  size_t m = z.mark();
  z.sendLine("read " + address);
  if (!z.expectSince(m, " > \r\n")) return -1;
  static const std::regex value("\\r\\n(-?[0-9]+)\\r\\n");
  std::string out = z.output().substr(m);
  std::smatch sm;
  return std::regex_search(out, sm, value) ? std::stol(sm[1]) : -1;
}

bool waitValue(ZavorProcess& z, const std::string& address, long want) {
  for (int i = 0; i < 150; ++i) {
    if (readValue(z, address) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string tail(ZavorProcess& z) {
  std::string o = z.output();
  return o.size() > 3000 ? o.substr(o.size() - 3000) : o;
}

void start(ZavorProcess& z) {
  ASSERT_TRUE(z.expect("system management:")) << z.output();
  z.sendLine("YES");
  ASSERT_TRUE(z.expect(" > \r\n")) << z.output();
  z.sendLine("dimnew name=C type=i32 size=4");
  z.sendLine("dimnew name=U type=i32 size=1");
  z.sendLine("dimnew name=M type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM M:I32 created.")) << z.output();
  size_t m = z.mark();
  z.sendLine("proc ms=5 run");
  ASSERT_TRUE(z.expectSince(m, " > \r\n")) << z.output();
  for (int i = 0; i < 50; ++i) {
    m = z.mark();
    z.sendLine("proc info");
    if (z.expectSince(m, "Last status: RUN", 200ms)) break;
  }
}

void finish(ZavorProcess& z) {
  size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "... stopping DIMs RX/TX process", 15s)) << z.output();
  EXPECT_TRUE(z.expectSince(m, "...stopping TX process for DIM U", 15s)) << tail(z);
  EXPECT_TRUE(z.expectSince(m, "...DIM M disconnected", 15s)) << tail(z);
  EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.", 15s)) << z.output();
  EXPECT_TRUE(z.waitExit(15s));
}

TEST(LinksEndToEnd, TwoProgramsExchangeCodedLinesOverUdpAndMailboxes) {
  TempDir shared, d1, d2;
  const std::string p1 = std::to_string(freePort()), p2 = std::to_string(freePort());
  const std::string udpCoding = " ENC=CRYP KEY=Udp.Pass ZUVA=_10_2 ZIP=Y";
  const std::string fileCoding = " ENC=CRYP KEY=File.Pass ZUVA=AES_SHA256 ZIP=Y";
  const std::string ab = shared.file("a_to_b.txt"), ba = shared.file("b_to_a.txt");

  ZavorProcess a(d1, {"LOGO=0"});
  start(a);
  ZavorProcess b(d2, {"LOGO=0"});
  start(b);

  a.sendLine("com dim=U ms=1 conn on tx UDP 127.0.0.1 " + p2 + udpCoding + " rx UDP 127.0.0.1 " + p1 + udpCoding);
  b.sendLine("com dim=U ms=1 conn on tx UDP localhost " + p1 + udpCoding + " rx UDP any " + p2 + udpCoding);
  a.sendLine("com dim=M ms=1 conn on tx FILE FILE=" + ab + fileCoding + " rx FILE FILE=" + ba + fileCoding);
  b.sendLine("com dim=M ms=1 conn on tx FILE FILE=" + ba + fileCoding + " rx FILE FILE=" + ab + fileCoding);
  ASSERT_TRUE(a.expect("...starting RX process for DIM M")) << a.output();
  ASSERT_TRUE(b.expect("...starting RX process for DIM M")) << b.output();
  // COM's echo leaves the key and mode words out.
  EXPECT_NE(a.output().find("...TX: UDP 127.0.0.1 " + p2 + " ENC=CRYP ZIP=Y\r\n"), std::string::npos);
  std::this_thread::sleep_for(300ms);

  a.sendLine("send U put C.0 41");
  EXPECT_TRUE(waitValue(b, "C.0", 41)) << tail(a) << tail(b);
  b.sendLine("send U put C.1 42");
  EXPECT_TRUE(waitValue(a, "C.1", 42)) << tail(b);
  a.sendLine("send M put C.2 43");
  EXPECT_TRUE(waitValue(b, "C.2", 43)) << tail(a) << tail(b);
  b.sendLine("send M put C.3 44");
  EXPECT_TRUE(waitValue(a, "C.3", 44)) << b.output();
  // What travelled through the mailbox was never readable on the way.
  EXPECT_EQ(access(ab.c_str(), F_OK), -1);

  finish(a);
  finish(b);
}

}  // namespace
