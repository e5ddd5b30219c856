// Bad input on the links: malformed parameter lists, datagrams of every
// size and byte, a mailbox that is a directory. Each gets a clear refusal or
// is dropped, and the lines after it still arrive.
#include "links/link_fixture.h"

#include <sys/stat.h>

namespace {

class BadInput : public LinkTest {
 protected:
  static std::string comShown(const std::string& line) {
    flag_set(qsf_echo);
    OutCapture cap;
    exec(line);
    flag_clear(qsf_echo);
    return cap.take();
  }
};

TEST_F(BadInput, MalformedParameterListsDoNotOpen) {
  newDim("A");
  const char* lists[] = {
      "rxconn rx UDP",                    // too few words
      "rxconn rx UDP ANY notaport",       // a port that is no number
      "rxconn rx UDP ANY 99999",          // out of range
      "txconn tx UDP 127.0.0.1 x",        // the transmit side opens; its link fails each line
      "rxconn rx NOSUCHKIND a b c",       // unknown kind
      "rxconn rx _SHARE_",                // a side cannot share itself open
      "rxconn rx AT232 /dev/null 9600 8-N-1-XX-YY-ZZ",
  };
  const bool opens[] = {false, false, false, true, false, false, false};
  for (size_t i = 0; i < std::size(lists); ++i) {
    SCOPED_TRACE(lists[i]);
    exec("com fl=e dim=A rxdisc");
    std::string out = comShown(std::string("com dim=A ") + lists[i]);
    if (opens[i]) {
      EXPECT_NE(out.find("...DIM A connected"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("...error connecting DIM A"), std::string::npos) << out;
    }
  }
  // The transmit side with a bad port drops its lines with a failure word and a note.
  exec("com fl=e dim=A txon ms=1");
  ASSERT_TRUE(waitFor([&] { return runs("A", true); }));
  ASSERT_EQ(exec("send fl=e A a line"), "0");
  EXPECT_TRUE(waitFor([&] { return !outMsg("A", true).empty(); })) << outMsg("A", true);
  EXPECT_EQ(outMsg("A", true).front(), '[');
  EXPECT_TRUE(runs("A", true));
}

TEST_F(BadInput, DatagramsOfAnySizeAndByteNeverStopTheReceiver) {
  procRun();
  newDim("C");
  newDim("B");
  const int port = freeUdpPort();
  exec("com fl=e dim=B ms=1 rxconn rxon rx UDP ANY " + std::to_string(port));
  ASSERT_TRUE(waitFor([&] { return runs("B", false); }));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  auto sendRaw = [&](const std::string& data) {
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  };
  sendRaw(std::string(65507, 'x'));
  sendRaw(std::string("\0\x01\xff\n\r\x7f", 6));
  sendRaw("");
  sendRaw(std::string("put fl=e C.0 5\0garbage", 22));
  sendRaw("put fl=e C.1 6\r\nput fl=e C.2 7");
  EXPECT_TRUE(waitFor([&] { return get("C.1") == 6 && get("C.2") == 7; }));
  EXPECT_TRUE(runs("B", false));
  close(fd);
}

TEST_F(BadInput, MailboxThatIsADirectory) {
  procRun();
  newDim("C");
  newDim("A");
  newDim("B");
  const std::string mb = path("box");
  ASSERT_EQ(mkdir(mb.c_str(), 0700), 0);
  exec("com fl=e dim=A ms=1 txconn txon tx FILE FILE=" + mb);
  exec("com fl=e dim=B ms=1 rxconn rxon rx FILE FILE=" + mb);
  ASSERT_TRUE(waitFor([&] { return runs("A", true) && runs("B", false); }));
  ASSERT_EQ(exec("send fl=e A put fl=e C.0 1"), "0");
  EXPECT_TRUE(waitFor([&] { return outMsg("A", true).find("directory") != std::string::npos; }));
  EXPECT_TRUE(waitFor([&] { return outMsg("B", false).find("directory") != std::string::npos; }));
  EXPECT_EQ(get("C.0"), 0);
  // Once the directory is gone the link works.
  ASSERT_EQ(rmdir(mb.c_str()), 0);
  EXPECT_TRUE(waitFor([&] {
    exec("send fl=e A put fl=e C.0 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return get("C.0") == 2;
  }));
}

}  // namespace
