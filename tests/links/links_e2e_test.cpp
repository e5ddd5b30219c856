// Two real programs linked to each other: command lines go both ways over
// loopback UDP and over mailbox files, enciphered (cipher and hash mode and
// the IDEA pass-phrase mode) and compressed, and run at the other side.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

bool waitValue(ZavorProcess& z, const std::string& address, long want) {
  return e2e_waitValue(z, address, want, 150);
}

void start(ZavorProcess& z) {
  ASSERT_TRUE(e2e_acceptDisclaimer(z)) << z.output();
  z.sendLine("dimnew name=C type=i32 size=4");
  z.sendLine("dimnew name=U type=i32 size=1");
  z.sendLine("dimnew name=M type=i32 size=1");
  ASSERT_TRUE(z.expect("...new DIM M:I32 created.")) << z.output();
  ASSERT_TRUE(e2e_runBackground(z)) << z.output();
}

void finish(ZavorProcess& z) {
  size_t m = z.mark();
  z.sendLine("finish");
  ASSERT_TRUE(z.expectSince(m, "Exit ? (Y/N) ")) << z.output();
  z.sendLine("y");
  EXPECT_TRUE(z.expectSince(m, "... stopping DIMs RX/TX process", 15s)) << z.output();
  EXPECT_TRUE(z.expectSince(m, "...stopping TX process for DIM U", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.expectSince(m, "...DIM M disconnected", 15s)) << e2e_tail(z);
  EXPECT_TRUE(z.expectSince(m, "ZAVOR session end.", 15s)) << z.output();
  EXPECT_TRUE(z.waitExit(15s));
}

TEST(LinksEndToEnd, TwoProgramsExchangeCodedLinesOverUdpAndMailboxes) {
  TempDir shared, d1, d2;
  const std::string p1 = std::to_string(e2e_freeUdpPort()), p2 = std::to_string(e2e_freeUdpPort());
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
  EXPECT_TRUE(waitValue(b, "C.0", 41)) << e2e_tail(a) << e2e_tail(b);
  b.sendLine("send U put C.1 42");
  EXPECT_TRUE(waitValue(a, "C.1", 42)) << e2e_tail(b);
  a.sendLine("send M put C.2 43");
  EXPECT_TRUE(waitValue(b, "C.2", 43)) << e2e_tail(a) << e2e_tail(b);
  b.sendLine("send M put C.3 44");
  EXPECT_TRUE(waitValue(a, "C.3", 44)) << b.output();
  // What travelled through the mailbox was never readable on the way.
  EXPECT_EQ(access(ab.c_str(), F_OK), -1);

  finish(a);
  finish(b);
}

}  // namespace
