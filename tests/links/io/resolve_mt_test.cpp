// A host-name look-up inside an opener never holds up close() or fd() from
// another thread. The look-up is made slow with a name server of the test's
// own that holds its answer until the test lets it go: the outer test
// re-runs this program under "unshare -rnm", where loopback is the only
// interface and /etc/resolv.conf names that server; the inner tests skip
// themselves anywhere else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "links/io/io_error.h"
#include "links/io/stream_socket.h"
#include "links/io/udp.h"
#include "support/e2e.h"
#include "support/namespaces.h"
#include "support/wait.h"

namespace {

constexpr const char* kInsideVar = "ZAVOR_RESOLVE_NETNS";
constexpr const char* kSlowName = "slow.zavor.test";

bool inside() { return ns_inside(kInsideVar); }

// A name server on 127.0.0.1:53 that takes queries and answers each with
// "no such name" only once released.
class HeldNameServer {
 public:
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~HeldNameServer() {
    release();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void release() { released_ = true; }
  int asked() const { return asked_.load(); }

 private:
  void serve() {
    struct Query {
      std::vector<char> bytes;
      sockaddr_in from;
    };
    std::vector<Query> held;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        Query q;
        q.bytes.resize(512);
        socklen_t len = sizeof q.from;
        const ssize_t n = ::recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
        if (n >= 12) {
          q.bytes.resize(static_cast<size_t>(n));
          held.push_back(std::move(q));
          ++asked_;
        }
      }
      if (!released_.load()) continue;
      for (Query& q : held) {
        // The query turned into its answer: a response, "no such name".
        q.bytes[2] = static_cast<char>(q.bytes[2] | 0x80);
        q.bytes[3] = static_cast<char>((q.bytes[3] & 0x70) | 0x80 | 3);
        ::sendto(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), sizeof q.from);
      }
      held.clear();
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> asked_{0};
};

class InNamespace : public ::testing::Test {
 protected:
  // The resolver's configuration naming the test's server lies in a scratch
  // folder of the test's own, bound over /etc/resolv.conf in the private
  // mount namespace; the folder goes at the end.
  static void SetUpTestSuite() {
    if (!inside()) return;
    scratch_ = new TempDir();
    const std::string conf = scratch_->file("resolv.conf");
    {
      std::ofstream f(conf);
      f << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    bound_ = ns_run("ip link set lo up && mount --bind '" + conf + "' /etc/resolv.conf") == 0;
    ready_ = bound_;
  }
  static void TearDownTestSuite() {
    if (bound_) ns_run("umount /etc/resolv.conf");
    bound_ = false;
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs only inside the test's own namespaces";
    ASSERT_TRUE(ready_) << "could not set up loopback and the name server in the namespace";
  }
  static inline TempDir* scratch_ = nullptr;
  static inline bool bound_ = false;
  static bool ready_;
};
bool InNamespace::ready_ = false;

}  // namespace

TEST(Resolve, RunsInPrivateNamespaces) {
  // The inner run is given a temporary folder of this test's own, which it
  // must leave as empty as it found it.
  TempDir tmp;
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  ns_runInside(kInsideVar, "-rnm", "InNamespace.*", "a slow look-up");
  if (was) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the inner run left files in " << tmp.path();
}

// Each row: an opener that looks a name up, on an object of its kind.
TEST_F(InNamespace, CloseAndFdNeverWaitForALookUp) {
  struct Row {
    const char* what;
    std::function<std::shared_ptr<TioDescriptor>()> make;
    std::function<bool(TioDescriptor&)> open;
  } rows[] = {
      {"stream connectStart", [] { return std::make_shared<TstreamSocket>(); },
       [](TioDescriptor& d) { return static_cast<TstreamSocket&>(d).connectStart(kSlowName, "80"); }},
      {"stream connect", [] { return std::make_shared<TstreamSocket>(); },
       [](TioDescriptor& d) { return static_cast<TstreamSocket&>(d).connect(kSlowName, "80"); }},
      {"datagram connect",
       [] {
         auto u = std::make_shared<TlinkUdp>();
         u->openTransmit("127.0.0.1");
         return u;
       },
       [](TioDescriptor& d) { return static_cast<TlinkUdp&>(d).connect(kSlowName, "80"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HeldNameServer dns;
    ASSERT_TRUE(dns.start());
    std::shared_ptr<TioDescriptor> obj = row.make();
    std::atomic<bool> opened{true};
    std::atomic<int> error{0};
    std::thread opener([&] {
      opened = row.open(*obj);
      error = obj->lastError();
    });
    // The opener is in its look-up once the server holds its question.
    const bool asked = waitFor([&] { return dns.asked() > 0; }, 10000);
    EXPECT_TRUE(asked);
    std::atomic<bool> done{false};
    std::thread closer([&] {
      obj->fd();
      obj->close();
      obj->fd();
      done = true;
    });
    // While the answer is held, close() and fd() come back.
    EXPECT_TRUE(waitFor([&] { return done.load(); }, 5000)) << "close() or fd() waited for the look-up";
    dns.release();
    opener.join();
    closer.join();
    EXPECT_FALSE(opened.load());
    EXPECT_EQ(error.load(), kIoErrNoHost);
  }
}
