// Stress of the shared parts of the links: SEND from two threads at once,
// EMPTYQ against SEND and the DIM threads, and COM switching a DIM on and off
// against a peer that comes and goes.
#include "links/link_fixture.h"

#include <atomic>
#include <vector>

namespace {

class LinksMt : public LinkTest {};

TEST_F(LinksMt, TwoSendersAgainstAPausedTransmitSide) {
  newDim("P");
  // The first line is held (its mailbox cannot be written), so the thread
  // runs its passes but never moves the inbox again.
  exec("com fl=e dim=P ms=1 txconn txon tx FILE FILE=" + path("nodir/box"));
  ASSERT_TRUE(waitFor([&] { return runs("P", true); }));
  ASSERT_EQ(exec("send fl=e P held"), "0");
  TdimPtr p = dim("P");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(p->linkMutex);
    return p->txInbox.empty();
  }));
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::atomic<size_t> maxSeen{0};
  std::thread watcher([&] {
    while (!done.load()) {
      size_t n;
      {
        std::lock_guard<std::mutex> g(p->linkMutex);
        n = p->txInbox.size();
      }
      if (n > maxSeen.load()) maxSeen.store(n);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i)
        if (interp_run("send fl=e P t" + std::to_string(t) + " " + std::to_string(i)) == "0") ++accepted;
    });
  for (auto& s : senders) s.join();
  done = true;
  watcher.join();
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_LE(maxSeen.load(), 100u);
  std::lock_guard<std::mutex> g(p->linkMutex);
  EXPECT_EQ(p->txInbox.size(), 100u);
}

TEST_F(LinksMt, EmptyqAgainstSendAndTheThreads) {
  procRun();
  newDim("C", "i32", 4);
  newDim("A");
  newDim("B");
  const std::string mb = path("mb");
  exec("com fl=e dim=A ms=0 txconn txon tx FILE FILE=" + mb);
  exec("com fl=e dim=B ms=0 rxconn rxon rx FILE FILE=" + mb);
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", false); }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) interp_run("send fl=e A put fl=e C.0 " + std::to_string(i % 1000));
  });
  ts.emplace_back([&] {
    while (!stop.load()) {
      interp_run("emptyq fl=e Q=A TX RX");
      interp_run("emptyq fl=e Q=B RX");
    }
  });
  ts.emplace_back([&] {
    while (!stop.load()) {
      TdimPtr b = dim_find("B");
      b->rx().cmd.put("put fl=e C.1 5");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : ts) t.join();
  // Everything still works afterwards (a line that finds the mailbox still
  // present is dropped, so the check line is sent until it arrives).
  EXPECT_TRUE(waitFor([&] {
    exec("send fl=e A put fl=e C.2 77");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return get("C.2") == 77;
  }));
}

TEST_F(LinksMt, ComSwitchingAgainstAPeerThatComesAndGoes) {
  newDim("D");
  const std::string port = std::to_string(freeUdpPort());
  std::atomic<bool> stop{false};
  std::atomic<int> got{0};
  // The peer: a socket on the port that is opened and closed again and again.
  std::thread peer([&] {
    while (!stop.load()) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      timeval tv{0, 20000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      for (int i = 0; i < 5; ++i)
        if (recv(fd, buf, sizeof buf, 0) > 0) ++got;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread sender([&] {
    while (!stop.load()) {
      interp_run("send fl=e D hello");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  exec("com fl=e dim=D ms=0 tx UDP 127.0.0.1 " + port + " rx UDP 127.0.0.1 " + std::to_string(freeUdpPort()));
  // The link carries lines to the peer before the switching starts; the
  // switching windows alone are too short to prove that on a busy machine.
  exec("com fl=e dim=D conn on");
  EXPECT_TRUE(waitFor([&] { return got.load() > 0; }));
  exec("com fl=e dim=D off");
  exec("com fl=e dim=D disc");
  const char* steps[] = {"on", "conn", "reconn", "txoff", "txon", "disc", "off", "conn on", "rxoff", "off",
                         "disc"};
  const int64_t start = clk_monoMs();
  for (int round = 0; round < 5; ++round)
    for (const char* s : steps) interp_run(std::string("com fl=e dim=D ") + s);
  stop = true;
  sender.join();
  peer.join();
  // Every OFF returned with the thread ended; the whole loop stayed bounded.
  TdimPtr d = dim("D");
  EXPECT_EQ(d->tx().proc.status.load(), 0);
  EXPECT_EQ(d->rx().proc.status.load(), 0);
  EXPECT_EQ(conn("D", true), "OFF");
  EXPECT_LT(clk_monoMs() - start, 60000);
}

}  // namespace
