// The save path of a data log under stress: records are handed over by a
// producer thread while the background process writes them, the file under a
// size cap, and with saves that fail because the log's folder is moved away
// and back by a third thread. Every record must reach the file once, in the
// order it was handed over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "common/files.h"
#include "common/globals.h"
#include "console/console.h"
#include "dim/dim_store.h"
#include "process/process_internal.h"
#include "process/proc_fixture.h"
#include "process/process.h"
#include "support/e2e.h"

namespace {

// A record as the transmit filter makes it: LF, tag, LF, stamp, LF, line, LF.
std::string record(int n) { return "\n<PUT>\n[2024.01.01.00.00.00.000] \nput C." + std::to_string(n) + "\n"; }

// The numbers of the records in a log file's text, in file order. A record
// cut by the cap at the file's start (its number line missing or partial)
// counts only when its number line is whole.
std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  static const std::string key = "\nput C.";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) break;
    out.push_back(std::stoi(text.substr(from, end - from)));
  }
  return out;
}

// Empty when the numbers rise one by one from first and end at last; else
// what is wrong.
std::string checkRun(const std::vector<int>& got, int last, bool fromZero) {
  if (got.empty()) return "no record";
  if (fromZero && got.front() != 0) return "first record " + std::to_string(got.front());
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i] != got[i - 1] + 1)
      return "record " + std::to_string(got[i]) + " after " + std::to_string(got[i - 1]) + " at " + std::to_string(i);
  if (last >= 0 && got.back() != last) return "last record " + std::to_string(got.back());
  return "";
}

struct SaveCase {
  const char* name;
  int32_t maxKB;
  bool failing;  // the log's folder is moved away and back meanwhile
};

// The monotonic clock of the passes: a save that failed waits a second
// before it is tried again, and each pass here comes a second after the one
// before, so every pass tries again, as often as the folder moves.
std::atomic<int64_t> gPassClock{0};
int64_t passClock() { return gPassClock.load(); }

class LogSave : public ::testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    proc_testReset();
    clk_setMonoClock(passClock);
  }
  void TearDown() override {
    clk_setMonoClock(nullptr);
    proc_resetState();
    dim_releaseAll();
  }
  // One RUN pass on this thread.
  static void pass() {
    gPassClock += 1000;
    mainProc.command = ps_run;
    proc_stepOnce();
  }
};

TEST_P(LogSave, EveryRecordReachesTheFileOnceInOrder) {
  const SaveCase c = GetParam();
  TempDir dir;
  const std::string folder = dir.file("logs"), away = dir.file("away");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/tx.log";
  TdimPtr d = dim_make("LOGS", TdimType::U16, 1);
  ASSERT_TRUE(dim_add(d));
  TrxtxLog& log = d->tx().log;
  {
    std::lock_guard<std::mutex> g(d->linkMutex);
    log.fileName = file;
  }
  log.maxKB = c.maxKB;
  log.periodSec = 0;  // due at every pass
  log.lastSave = 0;

  constexpr int kRecords = 4000;
  std::atomic<bool> produced{false};
  std::atomic<bool> stopMover{false};
  std::atomic<int> moves{0};
  std::thread producer([&] {
    for (int n = 0; n < kRecords; ++n) {
      log.save.put(record(n));
      // Bursts of a few records, then a short pause, so that hand-overs come
      // both while a save is under way and between saves.
      if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(150));
    }
    produced = true;
  });
  std::thread mover;
  if (c.failing) {
    mover = std::thread([&] {
      while (!stopMover.load()) {
        if (std::rename(folder.c_str(), away.c_str()) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
        if (std::rename(away.c_str(), folder.c_str()) != 0) break;
        ++moves;
        std::this_thread::sleep_for(std::chrono::microseconds(900));
      }
    });
  }
  // The background process's passes, with a look at the file now and then:
  // whatever has been written so far is in order.
  std::string seen;
  int passes = 0;
  while (!produced.load()) {
    pass();
    if (++passes % 16 == 0 && file_exists(file)) {
      std::string text;
      // A new file is empty until its first records are written.
      const std::vector<int> got = file_readText(file, text) ? numbers(text) : std::vector<int>{};
      if (!got.empty()) {
        seen = checkRun(got, -1, c.maxKB >= 1000);
        if (!seen.empty()) break;
      }
    }
  }
  producer.join();
  stopMover = true;
  if (mover.joinable()) mover.join();
  ASSERT_TRUE(file_exists(folder) || std::rename(away.c_str(), folder.c_str()) == 0);
  EXPECT_EQ(seen, "") << "while saving, after " << passes << " passes";
  // What waits is written by the next passes.
  for (int i = 0; i < 1000 && (log.save.ready() || log.save.pendingCount() > 0); ++i) pass();
  EXPECT_FALSE(log.save.ready());
  EXPECT_EQ(log.save.pendingCount(), 0u);
  std::string text;
  ASSERT_TRUE(file_readText(file, text));
  const std::vector<int> got = numbers(text);
  EXPECT_EQ(checkRun(got, kRecords - 1, c.maxKB >= 1000), "");
  if (c.maxKB >= 1000) {
    EXPECT_EQ(got.size(), static_cast<size_t>(kRecords));
  } else {
    // The newest part, up to the cap and one LF.
    EXPECT_LE(text.size(), static_cast<size_t>(c.maxKB) * 1024 + 1);
    EXPECT_GE(got.size(), static_cast<size_t>(c.maxKB) * 1024 / record(kRecords).size() - 1);
  }
  if (c.failing) {
    EXPECT_GT(moves.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stress, LogSave,
                         ::testing::Values(SaveCase{"Uncapped", 1000, false}, SaveCase{"UncappedFailing", 1000, true},
                                           SaveCase{"CappedFailing", 1, true}, SaveCase{"Capped", 2, false}),
                         [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

}  // namespace
