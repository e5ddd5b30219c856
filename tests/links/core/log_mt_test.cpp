// LOG replacing a log's patterns while the filters run on other threads and
// the records are taken away: every record is one of a whole pattern set.
#include <atomic>
#include <set>
#include <thread>

#include "links/core/log_fixture.h"

namespace {

class LogMt : public LogFixture {};

TEST_F(LogMt, PatternSetsSwappedWhileFiltering) {
  procRun();
  TdimPtr d = dim("P");
  exec("log fl=e dim=P txlog=on rxlog=on txsavetime=60 rxsavetime=60 txfile=t.log rxfile=r.log txdata=ab,cd "
       "rxdata=ab,cd rxbindata=0>FA");
  std::atomic<bool> stop{false};
  std::atomic<int> filtered{0};
  std::thread tx([&] {
    while (!stop.load()) {
      rxtxlog_txFilter(*d, "xx ab cd ef");
      filtered.fetch_add(1);
    }
  });
  std::thread rx([&] {
    while (!stop.load()) rxtxlog_rxFilter(*d, "xx ab cd ef", "[FA-01]");
  });
  std::vector<std::string> records;
  std::thread consumer([&] {
    while (!stop.load()) {
      for (auto& r : d->tx().log.save.take()) records.push_back(std::move(r));
      d->tx().log.save.flush();
      d->rx().log.save.take();
      d->rx().log.save.flush();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2) exec("log fl=e dim=P txregexp=off rxregexp=off txdata=ab,cd rxdata=ab,cd rxbindata=0>FA");
    else exec("log fl=e dim=P txregexp=on rxregexp=on txdata=[a]b,c[d],e. rxdata=e. rxbindata=F[A]");
  }
  // Enough filtering under the last set too, however the threads were
  // scheduled while the sets changed.
  const int afterSwaps = filtered.load();
  ASSERT_TRUE(waitFor([&] { return filtered.load() > afterSwaps + 1000; }));
  stop = true;
  tx.join();
  rx.join();
  consumer.join();
  for (auto& r : d->tx().log.save.take()) records.push_back(std::move(r));
  d->tx().log.save.flush();
  for (auto& r : d->tx().log.save.take()) records.push_back(std::move(r));
  ASSERT_FALSE(records.empty());
  const std::set<std::string> whole = {"<AB><CD>", "<[A]B><C[D]><E.>"};
  for (const auto& r : records) {
    const size_t end = r.find('\n', 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(whole.count(r.substr(1, end - 1)), 1u) << r;
  }
}

}  // namespace
