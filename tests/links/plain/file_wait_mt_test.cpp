// A FILE receive side waits for its mailbox to change instead of
// looking every pass: an idle side makes few passes, a mailbox that comes is
// taken at once, and a folder that is not there yet is looked at after the
// sleep time until it is, then watched.
#include "links/link_fixture.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace {

class FileWait : public LinkTest {
 protected:
  int64_t passes(const std::string& name) { return dim(name)->rx().proc.cycles.load(); }
  // The passes the side makes in ms while nothing happens.
  int64_t idlePasses(const std::string& name, int64_t ms) {
    const int64_t before = passes(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return passes(name) - before;
  }
  // Writes a mailbox as the transmit side does: under another name, then
  // moved into place.
  static void putMailbox(const std::string& box, const std::string& line) {
    {
      std::ofstream f(box + ".part");
      f << line << "\n";
    }
    ASSERT_EQ(std::rename((box + ".part").c_str(), box.c_str()), 0);
  }
  void open(const std::string& name, const std::string& box, int rxMs) {
    newDim(name);
    ASSERT_EQ(exec("com fl=e dim=" + name + " rxms=" + std::to_string(rxMs) + " rxconn rxon rx FILE FILE=" + box),
              "0");
    ASSERT_TRUE(waitFor([&] { return runs(name, false); }));
  }
};

// Idle at RXMS=10, a side that looked every pass would make about 200
// passes in 2 s.
TEST_F(FileWait, AnIdleSideSleepsUntilAMailboxComes) {
  procRun();
  const std::string box = path("box");
  open("F", box, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(idlePasses("F", 2000), 40);
  // Moved into place, as a transmit side writes it.
  putMailbox(box, "put fl=e F.1 7");
  EXPECT_TRUE(waitFor([&] { return get("F.1") == 7; })) << outMsg("F", false);
  // Written in place by another program.
  ASSERT_TRUE(waitFor([&] { return access(box.c_str(), F_OK) != 0; }));
  {
    std::ofstream f(box);
    f << "put fl=e F.2 8\n";
  }
  EXPECT_TRUE(waitFor([&] { return get("F.2") == 8; })) << outMsg("F", false);
  // Other files in the folder take nothing and leave no note.
  {
    std::ofstream f(path("other"));
    f << "x\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(get("F.3"), 0);
  EXPECT_EQ(outMsg("F", false), "");
}

// At RXMS=1000 a side that looked every pass would look about three times in
// 3.5 s and find a new mailbox only at its next look.
TEST_F(FileWait, ANewMailboxIsTakenWithoutWaitingForTheSleepTime) {
  procRun();
  const std::string box = path("box");
  open("S", box, 1000);
  // The first passes after the reset come after the sleep time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(idlePasses("S", 3500), 1);
  const int64_t before = passes("S");
  putMailbox(box, "put fl=e S.1 5");
  EXPECT_TRUE(waitFor([&] { return get("S.1") == 5; })) << outMsg("S", false);
  EXPECT_LE(passes("S") - before, 2);
}

// The folder appears later, is removed and comes again: a mailbox is taken
// each time, and once the folder is there the idle side sleeps.
TEST_F(FileWait, AFolderThatIsNotThereYetIsWatchedOnceItIs) {
  procRun();
  const std::string folder = path("later");
  const std::string box = folder + "/box";
  open("L", box, 10);
  // No folder: the side looks after its sleep time.
  EXPECT_GE(idlePasses("L", 1000), 10);
  // The folder goes by removal, then by a move (the watch must not follow
  // it to its new name), then stays.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    putMailbox(box, "put fl=e L." + std::to_string(round) + " " + std::to_string(round));
    EXPECT_TRUE(waitFor([&] { return get("L." + std::to_string(round)) == round; })) << outMsg("L", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(idlePasses("L", 2000), 40);
    if (round == 3) break;
    const int gone = round == 1 ? ::rmdir(folder.c_str()) : std::rename(folder.c_str(), path("moved").c_str());
    ASSERT_EQ(gone, 0);
    // Without its folder the side looks after its sleep time again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(idlePasses("L", 1000), 10);
  }
  EXPECT_EQ(outMsg("L", false), "");
}

// The existing notes stay: a mailbox that is a directory is told once.
TEST_F(FileWait, AMailboxThatIsADirectoryIsToldOnce) {
  const std::string box = path("box");
  ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
  open("D", box, 10);
  ASSERT_TRUE(waitFor([&] { return !outMsg("D", false).empty(); }));
  {
    std::ofstream f(path("other"));
    f << "x\n";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string msg = outMsg("D", false);
  const std::string note = "FILE mailbox \"" + box + "\" is a directory ";
  EXPECT_NE(msg.find(note), std::string::npos) << msg;
  EXPECT_EQ(msg.find(note), msg.rfind(note)) << msg;
}

}  // namespace
