// A data log whose disk fills up or turns read-only while records flow, on
// a small filesystem of the test's own: a failed save is tried again after
// the save period, not at every pass (the attempts are counted on a clock
// the test moves); what waits stays within the file's cap and what goes is
// counted; the old file stays whole; once the disk takes writes again the
// records are written in order, none twice, and the messages say so.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/files.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "links/core/rxtx_log.h"
#include "process/proc_fixture.h"
#include "process/process_internal.h"
#include "process/process.h"
#include "support/e2e.h"
#include "support/namespaces.h"
#include "support/small_disk.h"

namespace {

constexpr const char* kInsideVar = "ZAVOR_LOGSAVE_DISK_NS";
constexpr int32_t kCapKB = 8;

std::atomic<int64_t> gMono{0};
int64_t testClock() { return gMono.load(); }
std::atomic<int> gAttempts{0};
void countAttempt(TdimH& dim, bool tx, const TprocLogSaveOutcome& o) {
  ++gAttempts;
  rxtxlog_saveOutcome(dim, tx, o);
}

// A line of about 1000 characters that the log takes.
std::string line(int n) { return "rec " + std::to_string(n) + " " + std::string(1000, 'x'); }

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  static const std::string key = "\nrec ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    out.push_back(std::stoi(text.substr(at + key.size())));
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The number after head in text (-1 when absent).
long numberAfter(const std::string& text, const std::string& head) {
  const size_t at = text.rfind(head);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + head.size()));
}

std::string contentOf(const std::string& path) {
  std::string data, err;
  return file_readAll(path, data, err) ? data : err;
}

// Failures of the scenario as text, so that it can run as another user in a
// process of its own.
struct Checks {
  std::string failed;
  void operator()(bool ok, const std::string& what) {
    if (!ok) failed += what + "\n";
  }
};

// The scenario on the small disk (readOnly: it is also made read-only for a
// while, which only its owner can do).
std::string outage(SmallDisk& disk, const std::string& file, bool readOnly) {
  Checks check;
  proc_testReset();
  rxtxlog_setSettleMs(0);
  gMono = 1000000;
  clk_setMonoClock(testClock);
  proc_setLogSaveHook(countAttempt);
  TdimPtr d = dim_make("LOGS", TdimType::U16, 1);
  if (!dim_add(d)) return "no DIM";
  interp_run("log fl=e dim=LOGS txlog=on txdata=rec txsavetime=1 txmaxsize=" + std::to_string(kCapKB) +
             " txfile=" + file);
  TrxtxLog& log = d->tx().log;
  // One pass of the background process, the save period always over by the
  // process clock: only the wait after a failed save can hold a save back.
  auto pass = [&] {
    log.lastSave = 0;
    mainProc.command = ps_run;
    proc_stepOnce();
  };
  auto messages = [&] {
    std::lock_guard<std::mutex> g(d->linkMutex);
    return d->tx().proc.outMsg;
  };
  int sent = 0;
  auto send = [&] { rxtxlog_txFilter(*d, line(sent++)); };
  pass();  // the process runs: records are taken
  for (int i = 0; i < 3; ++i) send();
  pass();
  check(gAttempts == 1 && numbers(contentOf(file)) == std::vector<int>({0, 1, 2}), "the first records not saved");

  check(disk.fill(), "the disk not filled");
  const std::string old = contentOf(file);
  const int firstLost = sent;
  // Records flow, a pass each: one attempt, however many passes.
  for (int i = 0; i < 40; ++i) {
    send();
    pass();
  }
  check(gAttempts == 2, "attempts on a full disk within a save period: " + std::to_string(gAttempts - 1));
  const std::string msg = messages();
  const std::string failing = "TX log file \"" + file + "\" cannot be written: ";
  check(count(msg, failing) == 1 && msg.find(" record(s) kept (tried again every 1 s) ") != std::string::npos,
        "no note of the failure: " + msg);
  if (readOnly) check(disk.readOnly(true), "not made read-only");
  // A period later it is tried once again, and the note counts what waits.
  gMono += 1000;
  send();
  pass();
  check(numberAfter(messages(), failing) ==
            static_cast<long>(log.save.handedCount() + log.save.pendingCount()),
        "the note's count: " + messages());
  for (int i = 0; i < 40; ++i) {
    send();
    pass();
  }
  check(gAttempts == 3, "attempts in the second period: " + std::to_string(gAttempts - 2));
  check(contentOf(file) == old, "the old file changed");
  // What waits stays within the cap (the handed batch and the records
  // collected since, each about the cap); what went is counted.
  const size_t recordSize = rxtxlog_record("<REC>", dt_stampProc(), line(sent), nullptr).size();
  const size_t kept = log.save.handedCount() + log.save.pendingCount();
  const size_t cap = kCapKB * 1024;
  check(kept * recordSize <= 2 * cap + cap / 2 + 2 * recordSize, "records kept: " + std::to_string(kept));
  const std::string dropHead = "] TX log records past the file's size cap: ";
  const long dropped = numberAfter(messages(), dropHead);
  check(dropped > 0 && static_cast<size_t>(dropped) + kept == static_cast<size_t>(sent - firstLost),
        "dropped " + std::to_string(dropped) + ", kept " + std::to_string(kept) + " of " +
            std::to_string(sent - firstLost));

  if (readOnly) check(disk.readOnly(false), "not writable again");
  disk.free();
  gMono += 1000;
  pass();
  check(gAttempts == 4 && !log.save.ready() && log.save.pendingCount() == 0, "not saved once there was room");
  const std::vector<int> got = numbers(contentOf(file));
  bool inOrder = !got.empty() && got.back() == sent - 1;
  for (size_t i = 1; i < got.size(); ++i) inOrder = inOrder && got[i] == got[i - 1] + 1;
  check(inOrder, "the file's records are not the newest in order");
  check(contentOf(file).size() == cap + 1, "the file is not at its cap");
  const std::string after = messages();
  check(after.find(failing) == std::string::npos && count(after, "\" could not be written: ") == 1,
        "the note still tells a failure: " + after);
  const long written = numberAfter(after, "\" written again: ");
  check(written >= static_cast<long>(got.size()) &&
            written + numberAfter(after, dropHead) == static_cast<long>(sent - firstLost),
        "written again: " + std::to_string(written));
  proc_setLogSaveHook(rxtxlog_saveOutcome);
  clk_setMonoClock(nullptr);
  rxtxlog_setSettleMs(1000);
  proc_resetState();
  dim_releaseAll();
  return check.failed;
}

TEST(LogSaveOnASmallDisk, FullAndReadOnly) {
  if (!ns_inside(kInsideVar)) GTEST_SKIP() << "runs only inside the test's own mount namespace";
  struct Case {
    const char* name;
    bool otherUser;  // the log is root's (0666, in a shared folder), saved by another user: in place
  };
  std::vector<Case> cases = {{"its own log, then read-only", false}};
  if (disk_canBeOtherUser()) cases.push_back({"root's log another user may write", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallDisk disk;
    ASSERT_TRUE(disk.mountIn(dir.path(), 128)) << strerror(errno);
    const std::string file = disk.put("tx.log", "");
    ASSERT_NE(file, "");
    gAttempts = 0;
    EXPECT_EQ(c.otherUser ? disk_asOtherUser([&] { return outage(disk, file, false); }) : outage(disk, file, true), "");
  }
}

TEST(LogSave, FullAndReadOnlyDisk) {
  ns_runInside(kInsideVar, disk_nsFlags(), "LogSaveOnASmallDisk.*", "a full or read-only filesystem under a log");
}

}  // namespace
