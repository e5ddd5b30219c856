// The encoder on several transmit threads at once: two NUV DIMs, their CRC
// levels and passwords changed by a command thread meanwhile, and the
// configuration-mode lines reading passwords through the dispatcher.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dim/store_fixture.h"
#include "nuv/nuv_encode.h"

namespace {

const std::string kInfoLevel0 = "FA-08-05-8A-09-00-10-20-F5";
const std::string kInfoLevel1 = "FA-09-07-8A-03-00-10-2C-60-F5";

std::string dashed(const TopArrOfByte& f) {
  std::string s;
  str_bytesToHex(s, f);
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

}  // namespace

TEST_F(DimStore, EncodersRunOnTransmitThreadsWhileLevelsChange) {
  flag_clear(qsf_echo);
  make("NETA", "NUV");
  make("NETB", "NUV");
  constexpr int kRounds = 3000;
  std::atomic<int> done{0};
  std::atomic<int> bad{0};
  auto transmit = [&](const std::string& dim) {
    TopArrOfByte f;
    for (int i = 0; i < kRounds; ++i) {
      nuv_encodePacket(f, dim, "PUT_INFO A1");
      const std::string got = dashed(f);
      if (got != kInfoLevel0 && got != kInfoLevel1) ++bad;
      nuv_encodePacket(f, dim, "ENTERCONFMODE A1");
      // The password is "" or "1234": fifteen nibbles either way.
      if (f.size() != 16 && f.size() != 17) ++bad;
    }
    ++done;
  };
  std::thread a(transmit, std::string("NETA"));
  std::thread b(transmit, std::string("NETB"));
  // The command side: CRC levels and passwords written by address.
  int i = 0;
  while (done.load() < 2) {
    const std::string dim = i % 2 ? "NETA" : "NETB";
    interp_run("write fl=e " + dim + ".CRC " + std::to_string(i % 3 == 0 ? 1 : 0));
    interp_run("write fl=e " + dim + ".A1.ADMPWD " + std::string(i % 4 == 0 ? "1234" : "0"));
    ++i;
  }
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}
