// The decoder on two receive threads at once, for two NUV DIMs, while other
// threads read the same data, update the event pages and create and delete
// node data DIMs.
#include <atomic>
#include <thread>

#include "dim/store_fixture.h"
#include "nuv/nuv_decode.h"
#include "nuv/nuvupdate.h"

namespace {
const TopArrOfByte kFrames[] = {
    {0xFA, 0x06, 0x8B, 0x80, 0x74, 0x00, 0xF5},                    // status, TxOk
    {0xFA, 0x06, 0x55, 0xDD, 0xAA, 0x00, 0xF5},                    // A5 keys 1 and 3
    {0xFA, 0x07, 0x04, 0x04, 0x0D, 0x30, 0xA0, 0xF5},              // A3 GET_IO IN
    {0xFA, 0x08, 0x05, 0x01, 0x01, 0x30, 0xF0, 0xC0, 0xF5},        // A3 GET_SW
    {0xFA, 0x0A, 0x0A, 0x0C, 0x06, 0x30, 0x00, 0xA0, 0x07, 0xC8, 0xF5},  // A3 GET_PAR PAR7 200
};
const char* const kLines[] = {
    "GETNUVDATA D0 9600b/s Pkt NOerrors TxOk Firmware:3",
    "A5 KEYPRESS Key31",
    "(QS-DI1) A3 GET_IO IN I3off I2on I1off",
    "(QS-DI1) A3 GET_SW Pon 1on 2on 4on Non Xon M1off M2off",
    "(QS-DI1) A3 GET_PAR D0 PAR7 200",
};
}  // namespace

class NuvDecodeMt : public DimStore {};

TEST_F(NuvDecodeMt, TwoReceiveThreadsAndReaders) {
  make("P1", "NUV");
  make("P2", "NUV");
  constexpr int kRounds = 2000;
  std::atomic<bool> go{false};
  std::atomic<int> running{2};
  std::atomic<int> wrongLines{0};
  auto receiver = [&](const std::string& name) {
    while (!go.load()) std::this_thread::yield();
    std::string line;
    // The first GET_IO records A3 as an input device; from then on every
    // line is labelled as such.
    nuv_decodePacket(line, name, kFrames[2], true);
    for (int r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < std::size(kFrames); ++i) {
        nuv_decodePacket(line, name, kFrames[i], true);
        if (line != kLines[i]) ++wrongLines;
      }
    }
    --running;
  };
  std::thread t1(receiver, "P1"), t2(receiver, "P2");
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    while (running.load() > 0) {
      TdimVal v;
      dim_accessElement("P1.RX.A3.ANYSW", v, 'R');
      dim_accessElement("P2.TXOK", v, 'R');
      dim_accessElement("P1.STATSTR", v, 'R');
      dim_accessElement("P2_RX_A3.27", v, 'R');
      if (auto* n = dim_as<TdimNuv>(dim_find("P1").get())) nuv_updatePages(*n);
    }
  });
  std::thread maker([&] {
    while (!go.load()) std::this_thread::yield();
    while (running.load() > 0) {
      run("dimnew fl=e name=P2_RX_A3 type=U16 size=40");
      run("dimdel fl=e name=P2_RX_A3");
    }
  });
  go = true;
  t1.join();
  t2.join();
  reader.join();
  maker.join();
  EXPECT_EQ(wrongLines.load(), 0);
  for (const char* name : {"P1", "P2"}) {
    auto* n = dim_as<TdimNuv>(dim_find(name).get());
    ASSERT_NE(n, nullptr);
    std::lock_guard<std::mutex> g(n->dataMutex);
    EXPECT_EQ(n->ifStat.txOk, 1) << name;
    EXPECT_EQ(n->events.rx.node[3].io, 1) << name;
    EXPECT_EQ(n->events.rx.node[3].anySw, 1 + 2 + 4 + 8 + 16 + 32) << name;
  }
}
