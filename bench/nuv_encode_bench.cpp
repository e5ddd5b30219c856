// The NUV encoder over one line for each of the 89 command-table rows, on a
// NUV DIM at CRC level 0 and at level 1.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "console/console.h"
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "nuv/nuv_encode.h"

namespace {

// One line per row, in table order (the block writes and the I/O-device
// sub-operations included: they are refused at once for now).
const std::vector<std::string> kLines = {
    "PUTNUVDATA", "SETNUVNODE_0", "SETNUVNODE_8", "SETNUVTYPE_PKT", "SETNUVTYPE_RAW", "SETNUVSPEED_9600",
    "SETNUVSPEED_19200", "SETNUVSPEED_57600", "SETNUVSPEED_115200", "BLINK 3", "PUTNUVERRORS",
    "CLEARNUVERRORS STOPKO TXKO", "SET B2 O13P", "RESET B2 O13", "WRITE A4 O110P", "SYNC MONDAY 18:23:45",
    "ENTERCONFMODE B3", "EXITCONFMODE B3 1234567", "PUT_CONFMODE A1", "PUT_SW A1", "PUT_IO A1", "PUT_WATCH A1",
    "PUT_NODE A1", "PUT_INFO A1", "PUT_COMENABLE A1", "PUT_WATCHCORR A1", "PUT_ADMPWD A1", "PUT_IO1PWD A1",
    "PUT_IO2PWD A1", "PUT_IO3PWD A1", "PUT_PCONF A7", "PUT_DORCONF A7", "PUT_OUTMAP A1", "PUT_OUTLOCK A1",
    "PUT_OUT3LNKPRT A1", "PUT_OUT1LOCKPRT A1", "PUT_OUT2LOCKPRT A1", "PUT_OUT3LOCKPRT A1", "PUT_OUT1PLSPRT A1",
    "PUT_OUT2PLSPRT A1", "PUT_OUT3PLSPRT A1", "PUT_CMD14 B2", "PUT_CMD58 B2", "PUT_INPTIMERS B2",
    "PUT_CMDTIMERS B2", "PUT_WATCH1PRT B2", "PUT_WATCH2PRT B2", "WRITE_NODE A1 B2", "WRITE_COMENABLE A1 DATA_ON",
    "WRITE_WATCHCORR A1 5", "WRITE_ADMPWD A1 12 12", "WRITE_IO1PWD A1 1 1", "WRITE_IO2PWD A1 1 1",
    "WRITE_IO3PWD A1 1 1", "WRITE_PCONF A7 P0DI", "WRITE_DORCONF A7 P0DR", "WRITE_OUTMAP A1 B2K1.O3",
    "WRITE_OUTLOCK A1 O1", "WRITE_OUT3LNKPRT A1 O12 2*15S", "WRITE_OUT1LOCKPRT A1 1.0", "WRITE_OUT2LOCKPRT A1 1.0",
    "WRITE_OUT3LOCKPRT A1 1.0", "WRITE_OUT1PLSPRT A1 5.2", "WRITE_OUT2PLSPRT A1 5.2", "WRITE_OUT3PLSPRT A1 5.2",
    "WRITE_CMD14 B2 C2.T1.AND.B2.IO2.SET.A1.O21P", "WRITE_CMD58 B2 C5.ON.NOP.ON.M1ON", "WRITE_INPTIMERS B2 I1ON.3*1S",
    "WRITE_CMDTIMERS B2 C1ON.1*1S", "WRITE_WATCH1PRT B2 ON.DAILY.8.30.00", "WRITE_WATCH2PRT B2 OFF.DAILY.17.0.0",
    "SET_CRC A1 1", "PUT_PWM A1", "SET_PWM A1 O1_5_100", "WRITE_DATA A7 5 11 12 13", "WRITE_DATAS A7 5 11",
    "PUT_DATA A7 5", "PUT_DATAS A7 5", "WRITE_PAR A7 1 2", "PUT_PAR A7 1", "PUT_D0 A7", "PUT_D1 A7", "PUT_D2 A7",
    "PUT_D3 A7", "PUT_D4 A7", "PUT_D5 A7", "SETP A7 P345", "RESETP A7 P3", "WRITEP A7 P",
};

void setUp(int level) {
  static std::once_flag registered;
  std::call_once(registered, main_registerAllCommands);
  dim_releaseAll();
  TdimPtr d = dim_make("NET", TdimType::Nuv, 0);
  auto* nuv = dim_as<TdimNuv>(d.get());
  nuv->ifStat.crc = static_cast<uint8_t>(level);
  nuv->pwd[11 * 4] = "012345670123456";  // B3's administrator password
  dim_add(d);
}

// All 89 rows, one frame each per pass.
void BM_EncodeAllRows(benchmark::State& state) {
  setUp(static_cast<int>(state.range(0)));
  TopArrOfByte frame;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : kLines) {
      nuv_encodePacket(frame, "NET", line);
      bytes += frame.size();
      benchmark::DoNotOptimize(frame.data());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLines.size()));
  dim_releaseAll();
}
BENCHMARK(BM_EncodeAllRows)->Arg(0)->Arg(1);

// The rows that give a frame now, without the two configuration-mode lines
// (which read the stored password through the dispatcher).
void BM_EncodeBuiltRowsWithoutPassword(benchmark::State& state) {
  setUp(static_cast<int>(state.range(0)));
  std::vector<std::string> lines;
  TopArrOfByte frame;
  for (const std::string& line : kLines) {
    nuv_encodePacket(frame, "NET", line);
    if (!frame.empty() && line.find("CONFMODE B3") == std::string::npos) lines.push_back(line);
  }
  for (auto _ : state) {
    for (const std::string& line : lines) {
      nuv_encodePacket(frame, "NET", line);
      benchmark::DoNotOptimize(frame.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  dim_releaseAll();
}
BENCHMARK(BM_EncodeBuiltRowsWithoutPassword)->Arg(0)->Arg(1);

// The configuration-mode line alone: the dispatcher reads the password.
void BM_EncodeEnterConfMode(benchmark::State& state) {
  setUp(0);
  TopArrOfByte frame;
  for (auto _ : state) {
    nuv_encodePacket(frame, "NET", "ENTERCONFMODE B3");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  dim_releaseAll();
}
BENCHMARK(BM_EncodeEnterConfMode);

}  // namespace
