// The DIM list shared between threads: one thread creates and deletes DIMs
// while others read and write their elements by name, scan snapshots, ask
// DIMSTAT and update NUV pages.
#include "dim/store_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "nuv/nuvupdate.h"

namespace {

constexpr int kNames = 8;
// The threads run until each kind of work has been done this often (or the
// deadline has passed, which the counts then show).
constexpr long kRounds = 1000;
constexpr auto kDeadline = std::chrono::seconds(60);

std::string nameOf(int i) { return "M" + std::to_string(i); }

}  // namespace

TEST_F(DimStore, CreateDeleteWhileOthersReadAndWrite) {
  flag_clear(qsf_echo);
  const char* types[] = {"I16", "STR", "R64", "NUV", "U64", "DT", "BYTE", "I32"};
  std::atomic<bool> stop{false};
  std::atomic<long> creates{0}, reads{0}, writes{0}, scans{0};

  std::thread maker([&] {
    int n = 0;
    while (!stop) {
      int i = n++ % kNames;
      std::string nm = nameOf(i);
      if (dim_find(nm)) {
        interp_run("dimdel fl=e name=" + nm);
      } else {
        interp_run("dimnew fl=e name=" + nm + " type=" + types[i] + " size=16");
        ++creates;
      }
    }
  });

  auto worker = [&](int seed) {
    int n = seed;
    while (!stop) {
      int i = n++ % kNames;
      std::string nm = nameOf(i);
      TdimVal v;
      if (std::string(types[i]) == "NUV") {
        v.asByte = static_cast<uint8_t>(n);
        if (dim_accessElement(nm + ".RX.A1.K1", v, 'W')) ++writes;
        v.asStr = "pw" + std::to_string(n);
        dim_accessElement(nm + ".A1.ADMPWD", v, 'W');
        v.asByte = static_cast<uint8_t>(n);
        dim_accessElement(nm + ".STAT", v, 'W');
        if (dim_accessElement(nm + ".STATSTR", v, 'R')) ++reads;
        interp_run("nuvupdate fl=e dim=" + nm);
      } else {
        dim_valSetText(v, std::to_string(n));
        if (dim_accessElement(nm + "." + std::to_string(n % 16), v, 'W')) ++writes;
        if (dim_accessElement(nm + "." + std::to_string((n + 3) % 16), v, 'r')) ++reads;
      }
      std::string t;
      dim_readValueText(t, nm + ".0", "HI64");
      dim_readValueText(t, nm + ".TYPE", "S");
      interp_run("swap fl=e d=" + nm + ".0 i=4");
      TdimAdrData r = dim_resolveAddress(nm + ".2");
      if (!r.invalid) {
        TdimVal x;
        dim_readElem(*r.dim, r.elemIndex, x);  // the record lives while r holds it
      }
    }
  };

  std::thread scanner([&] {
    while (!stop) {
      for (const TdimPtr& d : dim_snapshot()) {
        // What a background process or the listing does with every DIM.
        (void)d->dataLen();
        (void)d->rx().cmd.handedCount();
        (void)d->rx().cmd.pendingCount();
        interp_run("stat fl=e " + d->name + ".txqlen");
        interp_run("stat fl=eS " + d->name + ".chg");
        std::lock_guard<std::mutex> g(d->linkMutex);
        d->txQueue.push_back("x");
        if (d->txQueue.size() > 4) d->txQueue.clear();
      }
      ++scans;
    }
  });

  std::thread w1(worker, 0), w2(worker, 5);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while ((creates < kRounds || reads < kRounds || writes < kRounds || scans < kRounds) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  maker.join();
  w1.join();
  w2.join();
  scanner.join();
  EXPECT_GE(creates.load(), kRounds);
  EXPECT_GE(reads.load(), kRounds);
  EXPECT_GE(writes.load(), kRounds);
  EXPECT_GE(scans.load(), kRounds);

  // The list is consistent afterwards: each name once, and every DIM found.
  std::vector<TdimPtr> snap = dim_snapshot();
  for (const auto& d : snap) EXPECT_EQ(dim_find(d->name), d);
  interp_run("dimdelall fl=e");
  EXPECT_EQ(dim_count(), 0u);
}

TEST_F(DimStore, DeleteWhileAReaderHoldsTheDim) {
  make("HELD", "STR", 100);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (!stop) {
      TdimPtr d = dim_find("HELD");
      if (!d) continue;
      for (int i = 0; i < 100; ++i) {
        TdimVal v;
        if (dim_readElem(*d, i, v)) ++reads;
      }
    }
  });
  for (int k = 0; k < 200; ++k) {
    interp_run("dimdel fl=e name=held");
    interp_run("dimnew fl=e name=held type=str size=100");
    TdimVal v;
    v.asStr = std::string(64, 'a' + k % 26);
    dim_accessElement("HELD." + std::to_string(k % 100), v, 'W');
  }
  // On a loaded machine the reader may not have been scheduled yet: give it
  // time to read the DIM that is left before stopping it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reads.load() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
}
