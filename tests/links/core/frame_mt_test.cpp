// The thread frame's primitives: the own-change rule of the command words,
// the request slot's numbering, the hand-over, the stop of many threads, the
// 100-line bound of received batches and the keyword table's assembly.
#include "links/link_fixture.h"

#include <fstream>

#include "common/errors.h"
#include "common/handover.h"

namespace {

class Frame : public LinkTest {};

TEST_F(Frame, AnEndWrittenDuringAResetOrReconnectionStays) {
  TdimPtr d = dim_make("F", TdimType::I32, 1);
  TrxtxProc& p = d->tx().proc;
  struct Case {
    int32_t acted, other, to;
  };
  // The thread acted on `acted`; COM wrote `other` meanwhile; the thread's
  // own change to `to` must leave COM's word.
  const Case cases[] = {{rs_reset, rs_end, rs_run}, {rs_reconnect, rs_end, rs_run}, {rs_run, rs_end, rs_error},
                        {rs_run, rs_reset, rs_reconnect}};
  for (const auto& c : cases) {
    p.command.store(c.acted);
    TrxtxPass pass{*d, p, c.acted};
    p.command.store(c.other);
    EXPECT_FALSE(pass.change(c.to));
    EXPECT_EQ(p.command.load(), c.other);
  }
  // Without a word meanwhile the change happens, and later ones start from it.
  p.command.store(rs_reset);
  TrxtxPass pass{*d, p, rs_reset};
  EXPECT_TRUE(pass.change(rs_run));
  EXPECT_TRUE(pass.change(rs_reconnect));
  EXPECT_EQ(p.command.load(), rs_reconnect);
  // A partner's change goes only from the word it expects.
  EXPECT_FALSE(rxtx_partnerChange(*d, true, rs_run, rs_end));
  EXPECT_TRUE(rxtx_partnerChange(*d, true, rs_reconnect, rs_run));
  EXPECT_EQ(p.command.load(), rs_run);
}

TEST_F(Frame, StartsAndStopsRightAfterEachOtherNeverLoseTheEnd) {
  newDim("A");
  exec("com fl=e dim=A ms=1000 tx FILE FILE=" + path("box"));
  TdimPtr a = dim("A");
  // OFF comes while the new thread is still in its reset (its first pass
  // waits for the sleep time): the thread must end, not go on in RUN.
  for (int i = 0; i < 20; ++i) {
    exec("com fl=e dim=A txon");
    exec("com fl=e dim=A txoff");
    ASSERT_EQ(a->tx().proc.status.load(), 0) << i;
  }
}

TEST_F(Frame, ManyThreadsStopTogether) {
  for (int i = 0; i < 20; ++i) {
    const std::string n = "S" + std::to_string(i);
    newDim(n);
    exec("com fl=e dim=" + n + " ms=1000 conn on tx UDP 127.0.0.1 " + std::to_string(freeUdpPort()) +
         " rx UDP ANY " + std::to_string(freeUdpPort()));
  }
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 20; ++i)
      if (!runs("S" + std::to_string(i), true) || !runs("S" + std::to_string(i), false)) return false;
    return true;
  }));
  // Idle sides sleep; the stop wakes them, so COM returns with every thread ended.
  exec("com fl=e dim=_ALL_ off");
  for (const auto& d : dim_snapshot()) {
    EXPECT_EQ(d->tx().proc.status.load(), 0) << d->name;
    EXPECT_EQ(d->rx().proc.status.load(), 0) << d->name;
  }
}

TEST_F(Frame, RequestSlotNumbersItsRequests) {
  TlinkRequestSlot slot;
  uint64_t seq = 0;
  std::string cmd, out;
  EXPECT_FALSE(slot.take(seq, cmd));
  // A request the process takes, then the link gives up (its time ran out)
  // while the old command still runs.
  const uint64_t a = slot.post("eval 1");
  EXPECT_TRUE(slot.waiting());
  ASSERT_TRUE(slot.take(seq, cmd));
  EXPECT_EQ(seq, a);
  EXPECT_EQ(cmd, "eval 1");
  EXPECT_FALSE(slot.take(seq, cmd));  // taken once
  slot.withdraw(a);
  // A new request; the late answer of the old one is dropped.
  const uint64_t b = slot.post("eval 2");
  EXPECT_NE(a, b);
  EXPECT_FALSE(slot.answer(a, "1"));
  EXPECT_FALSE(slot.result(b, out));
  ASSERT_TRUE(slot.take(seq, cmd));
  EXPECT_EQ(seq, b);
  EXPECT_EQ(cmd, "eval 2");
  EXPECT_TRUE(slot.answer(b, "2"));
  EXPECT_FALSE(slot.result(a, out));
  ASSERT_TRUE(slot.result(b, out));
  EXPECT_EQ(out, "2");
  EXPECT_FALSE(slot.result(b, out));  // given once
  // A request given up before the process took it is never run.
  const uint64_t c = slot.post("eval 3");
  slot.withdraw(c);
  EXPECT_FALSE(slot.take(seq, cmd));
}

TEST_F(Frame, RequestThroughTheBackgroundProcessGetsItsOwnResult) {
  procRun();
  newDim("R");
  ASSERT_EQ(exec("put fl=e R.0 7"), "0");
  TdimPtr r = dim("R");
  // Answered requests in order, each with its own result.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(exec("put fl=e R.1 " + std::to_string(i)), "0");
    EXPECT_EQ(link_request(*r, true, "eval R.1 * 10"), std::to_string(i * 10));
  }
  // A request that times out leaves a note; the next one gets its own result.
  // (The process may still answer before the first look.)
  const std::string quick = link_request(*r, false, "eval R.0", 0);
  if (quick.empty())
    EXPECT_NE(outMsg("R", false).find("...no result from the background process for: eval R.0 "), std::string::npos);
  else
    EXPECT_EQ(quick, "7");
  EXPECT_EQ(link_request(*r, false, "eval R.0 + 1"), "8");
}

TEST_F(Frame, HandoverKeepsOrderAndLosesNothing) {
  THandover<int> h;
  constexpr int kItems = 20000;
  std::atomic<bool> done{false};
  std::vector<int> got;
  std::thread consumer([&] {
    for (;;) {
      const bool last = done.load();
      for (int v : h.take()) got.push_back(v);
      if (last) break;
      std::this_thread::yield();
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (i % 7 == 0) h.putAll({i});
      else h.put(i);
      if (i % 100 == 0) h.flush();
    }
    done.store(true);
  });
  producer.join();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  // clear drops both sides.
  h.put(1);
  h.put(2);
  h.clear();
  EXPECT_FALSE(h.ready());
  EXPECT_TRUE(h.take().empty());
}

TEST_F(Frame, ReceivedBatchesStopAt100PendingLines) {
  // The process counts as running but takes nothing, so lines stay pending.
  mainProc.command.store(ps_run);
  mainProc.status.store(ps_run);
  newDim("B");
  const std::string mb = path("in.txt");
  exec("com fl=e dim=B ms=1 rxconn rxon rx FILE FILE=" + mb);
  ASSERT_TRUE(waitFor([&] { return runs("B", false); }));
  TdimPtr b = dim("B");
  auto batch = [&](int n, int from) {
    {
      std::ofstream f(mb + ".tmp");
      for (int i = 0; i < n; ++i) f << "put fl=e B." << (from + i) % 10 << " 1\n";
    }
    ASSERT_EQ(rename((mb + ".tmp").c_str(), mb.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return access(mb.c_str(), F_OK) != 0; }));
  };
  auto queued = [&] { return b->rx().cmd.pendingCount() + b->rx().cmd.handedCount(); };
  batch(99, 0);  // handed over whole
  ASSERT_TRUE(waitFor([&] { return queued() == 99; }));
  batch(99, 0);  // 99 pending: added
  ASSERT_TRUE(waitFor([&] { return queued() == 198; }));
  batch(10, 0);  // 99 pending: a batch is added whole, beyond 100
  ASSERT_TRUE(waitFor([&] { return queued() == 208; }));
  EXPECT_EQ(b->rx().cmd.pendingCount(), 109u);
  batch(5, 0);  // 109 pending: dropped whole, and counted
  ASSERT_TRUE(waitFor([&] { return outMsg("B", false).find("100 received lines pending: 5 line(s) dropped ") !=
                                   std::string::npos; }))
      << outMsg("B", false);
  EXPECT_EQ(queued(), 208u);
  mainProc.command.store(ps_end);
  mainProc.status.store(ps_end);
}

void noHandler(std::string& result, std::vector<std::string>&) { result = "0"; }

TEST_F(Frame, EveryKeywordGroupHasItsHandlerAndHelpAndUnknownKeywordsAreRefused) {
  for (const auto& e : interp_commandTable()) {
    ASSERT_FALSE(e.keywords.empty());
    SCOPED_TRACE(e.keywords[0]);
    EXPECT_NE(e.handler, nullptr);
    EXPECT_FALSE(e.help.empty());
  }
  EXPECT_THROW(interp_addCommand("NOSUCHKEYWORD", noHandler), ZError);
  EXPECT_THROW(interp_setHelp("NOSUCHKEYWORD", "\nHelp: NOSUCHKEYWORD"), ZError);
}

}  // namespace
