// Multicast groups on the UDP socket class. These tests send multicast only
// inside a private network namespace: the outer test re-runs this program
// under "unshare -rn", where loopback is the only interface and the group
// range is routed to it; the inner tests skip themselves anywhere else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "links/io/udp.h"
#include "support/namespaces.h"

namespace {

constexpr const char* kInsideVar = "ZAVOR_MULTICAST_NETNS";

bool inside() { return ns_inside(kInsideVar); }

// Sets up loopback for multicast in the namespace (once per run).
class InNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inside()) return;
    ready_ = ns_run("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 234.0.0.0/8 dev lo src 127.0.0.1") == 0;
  }
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs only inside the test's own network namespace";
    ASSERT_TRUE(ready_) << "could not set up loopback for multicast in the namespace";
  }
  static bool ready_;
};
bool InNamespace::ready_ = false;

}  // namespace

TEST(Multicast, RunsInAPrivateNetworkNamespace) {
  ns_runInside(kInsideVar, "-rn", "InNamespace.*", "multicast");
}

TEST_F(InNamespace, GroupReceiverGetsWhatTheTransmitSideSends) {
  const std::string group = "234.1.2.3";
  TlinkUdp rx, tx;
  ASSERT_TRUE(rx.openReceive(group, "0")) << rx.lastErrorDesc();
  int port = rx.boundPort();
  ASSERT_GT(port, 0);
  // The transmit side names the group as its local address.
  ASSERT_TRUE(tx.openTransmit(group)) << tx.lastErrorDesc();
  ASSERT_TRUE(tx.connect(group, std::to_string(port)));
  const std::string payload = std::string("group\0line\n", 11);
  ASSERT_EQ(tx.sendString(payload), static_cast<int>(payload.size())) << tx.lastErrorDesc();
  std::string got;
  ASSERT_TRUE(rx.recvDatagram(got, 1000)) << rx.lastErrorDesc();
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(rx.remoteSinIp(), "127.0.0.1");

  // A second member of another group on the same port hears nothing.
  TlinkUdp other;
  ASSERT_TRUE(other.bind("234.9.9.9", port));
  ASSERT_TRUE(other.addMulticast("234.9.9.9"));
  tx.sendString("again");
  ASSERT_TRUE(rx.recvDatagram(got, 1000));
  EXPECT_EQ(got, "again");
  EXPECT_FALSE(other.canRead(200));

  // Bound to the group, the receiver does not take unicast to that port.
  TlinkUdp uni;
  ASSERT_TRUE(uni.openTransmit("127.0.0.1"));
  ASSERT_TRUE(uni.connect("127.0.0.1", std::to_string(port)));
  uni.sendString("unicast");
  EXPECT_FALSE(rx.canRead(200));
}

TEST_F(InNamespace, TransmitSideSendsWithTimeToLiveOne) {
  const std::string group = "234.5.6.7";
  // A plain socket that reads the time-to-live of what arrives.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  inet_pton(AF_INET, group.c_str(), &sa.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ip_mreq m{};
  m.imr_multiaddr = sa.sin_addr;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  int on = 1;
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The transmit side of a group sends with time-to-live 1; the setting is
  // the socket's own (another value shows through as well).
  struct Case {
    int setTtl;  // 0 = as openTransmit leaves it
    int ttl;
  } cases[] = {{0, 1}, {5, 5}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setTtl);
    TlinkUdp tx;
    ASSERT_TRUE(tx.openTransmit(group));
    if (c.setTtl) {
      ASSERT_TRUE(tx.setMulticastTtl(c.setTtl));
    }
    ASSERT_TRUE(tx.connect(group, std::to_string(ntohs(sa.sin_port))));
    ASSERT_EQ(tx.sendString("ttl"), 3);
    char buf[16];
    char ctrl[64];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ASSERT_EQ(::recvmsg(s, &msg, 0), 3);
    int ttl = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_TTL) ttl = *reinterpret_cast<int*>(CMSG_DATA(h));
    }
    EXPECT_EQ(ttl, c.ttl);
  }
  ::close(s);
}
