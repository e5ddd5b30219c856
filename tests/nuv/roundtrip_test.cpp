// Round trips: command line -> encoder -> device simulator -> decoder, for
// every request/reply pair the simulator knows, at CRC levels 0 and 1; and the
// same over a pty pair with noise, split frames and pacing, cut by the
// receive links' frame cutter; and each corruption the simulator injects
// against the decoder's error lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "dim/store_fixture.h"
#include "nuv/nuv_cmdtable.h"
#include "nuv/nuv_decode.h"
#include "nuv/nuv_encode.h"
#include "nuv/sim/nuv_sim.h"
#include "support/e2e.h"

using namespace nuvsim;

namespace {

// This is the base instant for the simulator; each test passes it or offsets from it as "now".
const Time t0 = Clock::now();

// One command line and the single decoded reply line it must produce.
struct Row {
  std::string line;
  std::string expect;   // "{L}" stands for the CRC level
};

// The rows run in order against one simulated network, so later rows depend on the state left by
// earlier ones.
std::vector<Row> rows() {
  // This holds 13 zero values; added after the three written values it gives the 16 values of a
  // record.
  const std::string zeros16 = " 0 0 0 0 0 0 0 0 0 0 0 0 0";
  // All ten pins read 0, as expected from a plain PUT_D1 and from a bare "WRITEP A7 P".
  const std::string p10 = " P0=0 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=0";
  // This is the default C1 entry; the GET_CMD14 rows repeat it so only the changed entries stand
  // out.
  const std::string noKey = "C1.ON.NOP.ON.INITALLPRG";

  // Order matters here. A device shows as "(...)" until a GET_INFO reply is decoded, which is why
  // the second PUT_INFO A1 shows (QS-DO1). Each GETNUVDATA reply to SETNUVSPEED reports the speed
  // from before the change, so 57600 answers 115200. SET A1 O13 then makes PUT_IO show O3on and
  // O1on. WRITE_NODE A3 B3 comes last because A3 answers as B3 afterwards.
  return {
      // The devices are named "(...)" until their identity is stored.
      {"PUT_INFO A1", "(...) A1 GET_INFO D0 Quastovar.QS.DO1.V1.4"},
      {"put_info a3", "(...) A3 GET_INFO D0 Quastovar.QS.DI1.V1.4"},
      {"PUT_INFO A7", "(...) A7 GET_INFO D0 Quastovar.QS.IO1.V1.4"},
      {"PUT_INFO A1", "(QS-DO1) A1 GET_INFO D0 Quastovar.QS.DO1.V1.4"},
      // The interface.
      {"PUTNUVDATA", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"BLINK 2", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVTYPE_RAW", "GETNUVDATA D0 115200b/s Raw NOerrors TxOk Firmware:3"},
      {"SETNUVTYPE_PKT", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVNODE_8", "GETNUVDATA D8 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVNODE_0", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVSPEED_57600", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVSPEED_19200", "GETNUVDATA D0 57600b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVSPEED_9600", "GETNUVDATA D0 19200b/s Pkt NOerrors TxOk Firmware:3"},
      {"SETNUVSPEED_115200", "GETNUVDATA D0 9600b/s Pkt NOerrors TxOk Firmware:3"},
      {"PUTNUVERRORS", "GETNUVERRORS: NUVBUSY=0 STOPKO=0 RXFIFOKO=0 RXOERR=0 RXFERR=0 TXKO=0 RXCRCKO=0"},
      {"CLEARNUVERRORS STOPKO", "GETNUVERRORS: NUVBUSY=0 STOPKO=0 RXFIFOKO=0 RXOERR=0 RXFERR=0 TXKO=0 RXCRCKO=0"},
      // Device inputs and outputs.
      {"PUT_IO A1", "(QS-DO1) A1 GET_IO OUT O3off O2off O1off"},
      {"PUT_IO A3", "(QS-DI1) A3 GET_IO IN I3off I2on I1off"},
      {"PUT_SW A1", "(QS-DO1) A1 GET_SW Pon 1on 2off 4on Noff Xoff"},
      {"PUT_SW A3", "(QS-DI1) A3 GET_SW Poff 1off 2off 4off Noff Xoff M1off M2off"},
      {"SET A1 O13", "(QS-DO1) A1 SET D0 O31"},
      {"PUT_IO A1", "(QS-DO1) A1 GET_IO OUT O3on O2off O1on"},
      {"RESET A1 O1", "(QS-DO1) A1 RESET D0 O1"},
      {"PUT_IO A1", "(QS-DO1) A1 GET_IO OUT O3on O2off O1off"},
      {"WRITE A1 O011P", "(QS-DO1) A1 WRITE D0 O3off O2on O1onP"},
      {"PUT_IO A1", "(QS-DO1) A1 GET_IO OUT O3off O2on O1on"},
      {"SET A1 O2P", "(QS-DO1) A1 SET D0 O2P"},
      {"SET A3 M1", "(QS-DI1) A3 SET D0 M1"},
      {"SET A3 M2", "(QS-DI1) A3 SET D0 M2"},
      {"PUT_SW A3", "(QS-DI1) A3 GET_SW Poff 1off 2off 4off Noff Xoff M1on M2on"},
      {"RESET A3 M1", "(QS-DI1) A3 RESET D0 M1"},
      {"RESET A3 M2", "(QS-DI1) A3 RESET D0 M2"},
      {"PUT_SW A3", "(QS-DI1) A3 GET_SW Poff 1off 2off 4off Noff Xoff M1off M2off"},
      {"SYNC TUESDAY 9:05:30", "(...) D0 SYNC TUESDAY 9:5:30"},
      {"PUT_WATCH A1", "(QS-DO1) A1 GET_WATCH TUESDAY 9:5:30"},
      // Configuration mode, with the password stored in the DIM.
      {"PUT_CONFMODE A1", "(QS-DO1) A1 GET_CONFMODE Off CRC{L}"},
      {"ENTERCONFMODE A1", "(QS-DO1) A1 ENTERCONFMODE D0"},
      {"PUT_CONFMODE A1", "(QS-DO1) A1 GET_CONFMODE On CRC{L}"},
      {"EXITCONFMODE A1 123456701234567", "(QS-DO1) A1 EXITCONFMODE D0"},
      {"PUT_CONFMODE A1", "(QS-DO1) A1 GET_CONFMODE Off CRC{L}"},
      // Configuration blocks as the devices hold them at first.
      {"PUT_NODE A1", "(QS-DO1) A1 GET_NODE D0 A1"},
      {"PUT_COMENABLE A1",
       "(QS-DO1) A1 GET_COMENABLE D0 COMENABLE_off IOSW_off ADMPWD_off OUTPWD_off DATA_off O3_off O2_off O1_off"},
      {"PUT_COMENABLE A3",
       "(QS-DI1) A3 GET_COMENABLE D0 COMENABLE_off IOSW_off ADMPWD_off SYNC_off DATA_off I3_off I2_off I1_off"},
      {"PUT_ADMPWD A1", "(QS-DO1) A1 GET_ADMPWD D0 123456701234567"},
      {"PUT_IO1PWD A1", "(QS-DO1) A1 GET_IO1PWD D0 000000000000000"},
      {"PUT_IO2PWD A3", "(QS-DI1) A3 GET_IO2PWD D0 000000000000000"},
      {"PUT_IO3PWD A7", "(QS-IO1) A7 GET_IO3PWD D0 000000000000000"},
      {"PUT_OUTMAP A1", "(QS-DO1) A1 GET_OUTMAP D0"},
      {"PUT_OUTLOCK A1", "(QS-DO1) A1 GET_OUTLOCK D0 O"},
      {"PUT_OUT3LNKPRT A1", "(QS-DO1) A1 GET_OUT3LNKPRT D0 O 0*1S"},
      {"PUT_OUT1LOCKPRT A1", "(QS-DO1) A1 GET_OUT1LOCKPRT D0 0.0"},
      {"PUT_OUT2LOCKPRT A1", "(QS-DO1) A1 GET_OUT2LOCKPRT D0 0.0"},
      {"PUT_OUT3LOCKPRT A1", "(QS-DO1) A1 GET_OUT3LOCKPRT D0 0.0"},
      {"PUT_OUT1PLSPRT A1", "(QS-DO1) A1 GET_OUT1PLSPRT D0 0.0"},
      {"PUT_OUT2PLSPRT A1", "(QS-DO1) A1 GET_OUT2PLSPRT D0 0.0"},
      {"PUT_OUT3PLSPRT A1", "(QS-DO1) A1 GET_OUT3PLSPRT D0 0.0"},
      {"PUT_CMD14 A3", "(QS-DI1) A3 GET_CMD14 D0 " + noKey +
                           " C2.ON.NOP.ON.INITALLPRG C3.ON.NOP.ON.INITALLPRG C4.ON.NOP.ON.INITALLPRG"},
      {"PUT_CMD58 A3",
       "(QS-DI1) A3 GET_CMD58 D0 C5.ON.NOP.ON.INITALLPRG C6.ON.NOP.ON.INITALLPRG C7.ON.NOP.ON.INITALLPRG "
       "C8.ON.NOP.ON.INITALLPRG"},
      {"PUT_INPTIMERS A3", "(QS-DI1) A3 GET_INPTIMERS D0 I1ON.0*0S I1OFF.0*0S I2ON.0*0S I2OFF.0*0S I3ON.0*0S I3OFF.0*0S"},
      {"PUT_CMDTIMERS A3",
       "(QS-DI1) A3 GET_CMDTIMERS D0 C1ON.0*0S C1OFF.0*0S C2ON.0*0S C2OFF.0*0S C3ON.0*0S C3OFF.0*0S C4ON.0*0S "
       "C4OFF.0*0S C5ON.0*0S C5OFF.0*0S C6ON.0*0S C6OFF.0*0S C7ON.0*0S C7OFF.0*0S C8ON.0*0S C8OFF.0*0S"},
      {"PUT_WATCH1PRT A3", "(QS-DI1) A3 GET_WATCH1PRT D0 ON.SUNDAY.00.00.00 OFF.SUNDAY.00.00.00"},
      {"PUT_WATCH2PRT A3", "(QS-DI1) A3 GET_WATCH2PRT D0 ON.SUNDAY.00.00.00 OFF.SUNDAY.00.00.00"},
      {"PUT_WATCHCORR A3", "(QS-DI1) A3 GET_WATCHCORR D0 0"},
      {"PUT_PCONF A7", "(QS-IO1) A7 GET_PCONF D0 P0DO P1DO P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      {"PUT_DORCONF A7", "(QS-IO1) A7 GET_DORCONF D0 P0DO P1DO P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      // Block writes, stored and read back.
      {"WRITE_COMENABLE A1 DATA_ON O1_ON",
       "(QS-DO1) A1 WRITE_COMENABLE D0 COMENABLE_off IOSW_off ADMPWD_off OUTPWD_off DATA_on O3_off O2_off O1_on"},
      {"PUT_COMENABLE A1",
       "(QS-DO1) A1 GET_COMENABLE D0 COMENABLE_off IOSW_off ADMPWD_off OUTPWD_off DATA_on O3_off O2_off O1_on"},
      {"WRITE_COMENABLE A3 COMENABLE_ON SYNC_ON I2_ON",
       "(QS-DI1) A3 WRITE_COMENABLE D0 COMENABLE_on IOSW_off ADMPWD_off SYNC_on DATA_off I3_off I2_on I1_off"},
      {"WRITE_IO1PWD A1 765432101234567 765432101234567", "(QS-DO1) A1 WRITE_IO1PWD D0 765432101234567 765432101234567"},
      {"PUT_IO1PWD A1", "(QS-DO1) A1 GET_IO1PWD D0 765432101234567"},
      {"WRITE_ADMPWD A1 1111 1111", "(QS-DO1) A1 WRITE_ADMPWD D0 111100000000000 111100000000000"},
      {"PUT_ADMPWD A1", "(QS-DO1) A1 GET_ADMPWD D0 111100000000000"},
      {"WRITE_IO2PWD A3 7 7", "(QS-DI1) A3 WRITE_IO2PWD D0 700000000000000 700000000000000"},
      {"WRITE_IO3PWD A7 12 12", "(QS-IO1) A7 WRITE_IO3PWD D0 120000000000000 120000000000000"},
      {"PUT_IO3PWD A7", "(QS-IO1) A7 GET_IO3PWD D0 120000000000000"},
      {"WRITE_OUT1PLSPRT A1 5.2", "(QS-DO1) A1 WRITE_OUT1PLSPRT D0 5.2"},
      {"PUT_OUT1PLSPRT A1", "(QS-DO1) A1 GET_OUT1PLSPRT D0 5.2"},
      {"WRITE_OUT2PLSPRT A1 0.25", "(QS-DO1) A1 WRITE_OUT2PLSPRT D0 0.2"},
      {"WRITE_OUT3PLSPRT A1 25.0", "(QS-DO1) A1 WRITE_OUT3PLSPRT D0 25.0"},
      {"PUT_OUT3PLSPRT A1", "(QS-DO1) A1 GET_OUT3PLSPRT D0 25.0"},
      {"WRITE_OUT1LOCKPRT A1 1.5", "(QS-DO1) A1 WRITE_OUT1LOCKPRT D0 1.5"},
      {"WRITE_OUT2LOCKPRT A1 0.3", "(QS-DO1) A1 WRITE_OUT2LOCKPRT D0 0.3"},
      {"PUT_OUT2LOCKPRT A1", "(QS-DO1) A1 GET_OUT2LOCKPRT D0 0.3"},
      {"WRITE_OUT3LOCKPRT A1 10", "(QS-DO1) A1 WRITE_OUT3LOCKPRT D0 10.0"},
      {"WRITE_OUTLOCK A1 O12", "(QS-DO1) A1 WRITE_OUTLOCK D0 O21"},
      {"PUT_OUTLOCK A1", "(QS-DO1) A1 GET_OUTLOCK D0 O21"},
      {"WRITE_OUT3LNKPRT A1 O12 2*15S", "(QS-DO1) A1 WRITE_OUT3LNKPRT D0 O21 2*15S"},
      {"PUT_OUT3LNKPRT A1", "(QS-DO1) A1 GET_OUT3LNKPRT D0 O21 2*15S"},
      {"WRITE_OUTMAP A1 B2K1.O3 B2K3.O21", "(QS-DO1) A1 WRITE_OUTMAP D0 B2K1.O3 B2K3.O21"},
      {"PUT_OUTMAP A1", "(QS-DO1) A1 GET_OUTMAP D0 B2K1.O3 B2K3.O21"},
      {"WRITE_INPTIMERS A3 I1ON.3*1S I2ON.2*15S I2OFF.3*1M",
       "(QS-DI1) A3 WRITE_INPTIMERS D0 I1ON.3*1S I1OFF.0*0S I2ON.2*15S I2OFF.3*1M I3ON.0*0S I3OFF.0*0S"},
      {"PUT_INPTIMERS A3", "(QS-DI1) A3 GET_INPTIMERS D0 I1ON.3*1S I1OFF.0*0S I2ON.2*15S I2OFF.3*1M I3ON.0*0S I3OFF.0*0S"},
      {"WRITE_CMDTIMERS A3 C1ON.1*1S C8OFF.15*15M",
       "(QS-DI1) A3 WRITE_CMDTIMERS D0 C1ON.1*1S C1OFF.0*0S C2ON.0*0S C2OFF.0*0S C3ON.0*0S C3OFF.0*0S C4ON.0*0S "
       "C4OFF.0*0S C5ON.0*0S C5OFF.0*0S C6ON.0*0S C6OFF.0*0S C7ON.0*0S C7OFF.0*0S C8ON.0*0S C8OFF.15*15M"},
      {"WRITE_WATCH1PRT A3 ON.MONDAY.8.30.00", "(QS-DI1) A3 WRITE_WATCH1PRT D0 ON.MONDAY.08.30.00 OFF.SUNDAY.00.00.00"},
      {"WRITE_WATCH2PRT A3 ON.DAILY.8.30.00 OFF.DAILY.17.0.0",
       "(QS-DI1) A3 WRITE_WATCH2PRT D0 ON.DAILY.08.30.00 OFF.DAILY.17.00.00"},
      {"PUT_WATCH2PRT A3", "(QS-DI1) A3 GET_WATCH2PRT D0 ON.DAILY.08.30.00 OFF.DAILY.17.00.00"},
      {"WRITE_CMD14 A3 C2.T1.AND.B2.IO2.SET.A1.O21P",
       "(QS-DI1) A3 WRITE_CMD14 D0 " + noKey + " C2.T1.AND.B2.IO2.SET.A1.O21P C3.ON.NOP.ON.INITALLPRG C4.ON.NOP.ON.INITALLPRG"},
      {"PUT_CMD14 A3",
       "(QS-DI1) A3 GET_CMD14 D0 " + noKey + " C2.T1.AND.B2.IO2.SET.A1.O21P C3.ON.NOP.ON.INITALLPRG C4.ON.NOP.ON.INITALLPRG"},
      {"WRITE_CMD58 A3 C6.ON.NOP.ON.INITPRG.2.3",
       "(QS-DI1) A3 WRITE_CMD58 D0 C5.ON.NOP.ON.INITALLPRG C6.ON.NOP.ON.INITPRG.2.3 C7.ON.NOP.ON.INITALLPRG "
       "C8.ON.NOP.ON.INITALLPRG"},
      {"WRITE_WATCHCORR A3 30", "(QS-DI1) A3 WRITE_WATCHCORR D0 30"},
      {"PUT_WATCHCORR A3", "(QS-DI1) A3 GET_WATCHCORR D0 30"},
      {"WRITE_PCONF A7 P0DI P1AI", "(QS-IO1) A7 WRITE_PCONF D0 P0DI P1AI P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      {"PUT_PCONF A7", "(QS-IO1) A7 GET_PCONF D0 P0DI P1AI P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      {"WRITE_DORCONF A7 P2DR P7DR", "(QS-IO1) A7 WRITE_DORCONF D0 P0DO P1DO P2DR P3DO P4DO P5DO P6DO P7DR P8DO P9DO"},
      {"PUT_DORCONF A7", "(QS-IO1) A7 GET_DORCONF D0 P0DO P1DO P2DR P3DO P4DO P5DO P6DO P7DR P8DO P9DO"},
      // QS-IO1 data sets, pins, parameters, records and PWM.
      {"PUT_D0 A7", "(QS-IO1) A7 GET_D0 D0 P0DI P1AI P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"},
      {"PUT_D5 A7", "(QS-IO1) A7 GET_D5 D0 P2DR P7DR"},
      {"PUT_D1 A7", "(QS-IO1) A7 GET_D1 D0" + p10},
      {"SETP A7 P345", "(QS-IO1) A7 SETP D0 P3 P4 P5"},
      {"RESETP A7 P3", "(QS-IO1) A7 RESETP D0 P3"},
      {"PUT_D1 A7", "(QS-IO1) A7 GET_D1 D0 P0=0 P1=0 P2=0 P3=0 P4=1 P5=1 P6=0 P7=0 P8=0 P9=0"},
      {"WRITEP A7 P0=1 P9=1", "(QS-IO1) A7 WRITEP D0 P0=1 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=1"},
      {"PUT_D2 A7", "(QS-IO1) A7 GET_D2 D0 P0=1 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=1 PA0=4095 PA1=1000 PA2=0"},
      {"PUT_D3 A7", "(QS-IO1) A7 GET_D2 D0 P0=1 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=1 PA4=0 PA5=7 PA6=0"},
      {"PUT_D4 A7", "(QS-IO1) A7 GET_D2 D0 P0=1 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=1 PA7=0 PA8=0 PA9=2048"},
      {"WRITEP A7 P", "(QS-IO1) A7 WRITEP D0" + p10},
      {"WRITE_PAR A7 5 200", "(QS-IO1) A7 WRITE_PAR D0 PAR5 200"},
      {"PUT_PAR A7 5", "(QS-IO1) A7 GET_PAR D0 PAR5 200"},
      {"WRITE_DATA A7 5 11 12 13", "(QS-IO1) A7 WRITE_DATA D0 ID5 11 12 13" + zeros16},
      {"PUT_DATA A7 5", "(QS-IO1) A7 GET_DATA D0 ID5 11 12 13" + zeros16},
      {"WRITE_DATAS A7 1 \"HI EVERYONE !", "(QS-IO1) A7 WRITE_DATA D0 ID1 72 73 32 69 86 69 82 89 79 78 69 32 33 0 0 0"},
      {"PUT_DATAS A7 1", "(QS-IO1) A7 GET_DATAS D0 ID1 HI EVERYONE ![$00][$00][$00]"},
      {"SET_PWM A7 O2_5_100", "(QS-IO1) A7 SET_PWM D0 O2_5_100"},
      {"PUT_PWM A7", "(QS-IO1) A7 GET_PWM D0 O1_0_0 O2_5_100 O3_0_0"},
      {"SET_PWM A1 O1_1_2 O3_127_0", "(QS-DO1) A1 SET_PWM D0 O1_1_2 O3_127_0"},
      {"PUT_PWM A1", "(QS-DO1) A1 GET_PWM D0 O1_1_2 O2_0_0 O3_127_0"},
      {"SET_CRC A1 {L}", "(QS-DO1) A1 SET_CRC D0 {L}/{L}"},
      {"RAW FA-00-04-80-00-8F-8F-F5", "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3"},
      // A device given a new node answers from there.
      {"WRITE_NODE A3 B3", "(QS-DI1) A3 WRITE_NODE D0 B3"},
      {"PUT_NODE B3", "(...) B3 GET_NODE D0 B3"},
  };
}

// Each loop repeats until no marker is left. At level 1, "SET_CRC A1 {L}" becomes "SET_CRC A1 1"
// and "{L}/{L}" becomes "1/1"; "{LL}" would become "11".
std::string withLevel(std::string s, int level) {
  for (size_t p; (p = s.find("{LL}")) != std::string::npos;) s.replace(p, 4, std::to_string(level * 11));
  for (size_t p; (p = s.find("{L}")) != std::string::npos;) s.replace(p, 3, std::to_string(level));
  return s;
}

}  // namespace

// NET is the NUV dim under test. NET_RX_A7, with 300 U16 entries, and NET_RX_A7_D, with 16
// strings, receive what A7's parameter and record replies store, which
// EveryRequestAndItsReplyAtLevelsZeroAndOne reads back.
class NuvRoundTrip : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("NET", "NUV");
    make("NET_RX_A7", "U16", 300);
    make("NET_RX_A7_D", "STR", 16);
    TdimVal v;
    v.asStr = "123456701234567";
    // This is the same password that setUpNetwork gives device A1, so EXITCONFMODE and GET_ADMPWD
    // agree with the DIM.
    ASSERT_TRUE(write("NET.A1.ADMPWD", v));
  }
  // The dim's CRC level is set under dataMutex to the level the devices use, since encoder and
  // decoder read ifStat.crc.
  void setUpNetwork(Network& net, int level) {
    {
      TdimNuv& d = *dim_as<TdimNuv>(dim_find("NET").get());
      std::lock_guard<std::mutex> g(d.dataMutex);
      d.ifStat.crc = static_cast<uint8_t>(level);
    }
    net.config().statusPeriod = Ms(0);
    Device& a1 = net.addDevice(1, Kind::Output, level);
    a1.switches = 0x15;   // 1, 4, P
    a1.setPassword(0, "123456701234567");
    // Bit 1 of the inputs shows as "I2on" in the PUT_IO A3 row.
    net.addDevice(3, Kind::Input, level).inputs = 0x2;
    Device& a7 = net.addDevice(7, Kind::IO, level);
    // These analog values reappear in the PUT_D2, PUT_D3 and PUT_D4 rows as PA0=4095, PA1=1000,
    // PA5=7 and PA9=2048.
    a7.analog[0] = 4095;
    a7.analog[1] = 1000;
    a7.analog[5] = 7;
    a7.analog[9] = 2048;
  }
  // Encodes a line, lets the simulator answer and decodes every reply.
  std::vector<std::string> trip(Network& net, const std::string& line, Time now) {
    // A frame of 4 bytes or fewer is taken as a line the encoder refused. The result is empty when
    // the simulator sends no reply, which DeviceAndDimAtDifferentCrcLevels relies on.
    TopArrOfByte frame;
    nuv_encodePacket(frame, "NET", line);
    EXPECT_GT(frame.size(), 4u) << "not encoded: " << line;
    std::vector<std::string> lines;
    for (const Bytes& reply : net.request(frame, now)) {
      std::string l;
      nuv_decodePacket(l, "NET", reply, true);
      lines.push_back(l);
    }
    return lines;
  }
};

// SetUp and TearDown are called by hand around each level so each level starts from a fresh store;
// gtest still runs its own SetUp before the test and TearDown after it. Simulated time advances 1
// ms per row.
TEST_F(NuvRoundTrip, EveryRequestAndItsReplyAtLevelsZeroAndOne) {
  for (int level : {0, 1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    SetUp();
    Network net;
    setUpNetwork(net, level);
    Time now = t0;
    for (const Row& r : rows()) {
      std::string line = withLevel(r.line, level);
      auto lines = trip(net, line, now);
      EXPECT_EQ(lines, std::vector<std::string>{withLevel(r.expect, level)}) << line;
      now += Ms(1);
    }
    // Nothing the program sent was refused by the interface.
    EXPECT_EQ(net.counters(), (std::array<uint8_t, 7>{})) << "level " << level;
    // What the replies stored: the kinds, the interface status, passwords and
    // the QS-IO1's parameter and records.
    {
      // These values were stored by decoded replies, not written by the test: the node kind bytes
      // for A1, A3 and A7, and the interface speed left by the last SETNUVSPEED row.
      TdimNuv& d = *dim_as<TdimNuv>(dim_find("NET").get());
      std::lock_guard<std::mutex> g(d.dataMutex);
      EXPECT_EQ(d.events.rx.node[1].io, 0);
      EXPECT_EQ(d.events.rx.node[3].io, 1);
      EXPECT_EQ(d.events.rx.node[7].io, 4);
      EXPECT_EQ(d.events.rx.node[3].io2, 1);
      EXPECT_EQ(d.ifStat.speed, 3);
    }
    EXPECT_EQ(read("NET.A1.IO1PWD").asStr, "765432101234567");
    // WRITE_PAR A7 5 200 lands in entry 25. Record ID5's first two bytes 11 and 12 pack into entry
    // 190 as 12*256+11 = 3083.
    EXPECT_EQ(read("NET_RX_A7.25").asU16, 200);
    EXPECT_EQ(read("NET_RX_A7.190").asU16, 12 * 256 + 11);
    // Zero bytes in the string record are shown as "[$00]", as in the PUT_DATAS row.
    EXPECT_EQ(text("NET_RX_A7_D.1"), "HI EVERYONE ![$00][$00][$00]");
    TearDown();
  }
}

// Any command added to nuvCmdEncodeTable needs a row in rows(). The first word of each row is
// upper-cased, so "put_info a3" counts as PUT_INFO.
TEST_F(NuvRoundTrip, EveryCommandOfTheTableMakesTheTrip) {
  std::set<std::string> words;
  for (const Row& r : rows()) {
    // For a one-word line find returns npos, and substr then takes the whole line.
    std::string w = r.line.substr(0, r.line.find(' '));
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    words.insert(w);
  }
  for (const auto& row : nuvCmdEncodeTable) EXPECT_TRUE(words.count(row.name)) << row.name;
}

// Each case injects one fault into A1's reply and checks only the start of the decoder's line.
// Checksum runs at level 1, where frames carry the extra check, and None confirms the same path
// decodes cleanly.
TEST_F(NuvRoundTrip, InjectedCorruptionGivesTheDecodersErrorLine) {
  struct Case {
    Corrupt what;
    int level;
    const char* line;   // prefix of the decoder's line
  } cases[] = {
      {Corrupt::Start, 0, "ERR: wrong start ID"},
      {Corrupt::Stop, 0, "ERR: wrong stop ID"},
      {Corrupt::Length, 0, "ERR: wrong packet lenght"},
      {Corrupt::Nibbles, 0, "ERR: wrong nibble lenght: $08"},
      {Corrupt::Check, 0, "ERR: wrong CRC detected: $08/09"},
      {Corrupt::Checksum, 1, "ERR: wrong extra CRC: $"},
      {Corrupt::None, 1, "(...) A1 GET_NODE D0 A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    SetUp();
    Network net;
    setUpNetwork(net, c.level);
    net.faults.corrupt = c.what;
    TopArrOfByte frame;
    nuv_encodePacket(frame, "NET", "PUT_NODE A1");
    // Only the first reply is used; at(0) throws if the simulator gave none. emit passes it
    // through the fault layer, and takeChunks must then yield exactly one chunk.
    net.emit(net.request(frame, t0).at(0), t0);
    auto chunks = net.takeChunks(t0);
    ASSERT_EQ(chunks.size(), 1u);
    std::string l;
    nuv_decodePacket(l, "NET", chunks[0].bytes, true);
    // rfind with position 0 returns 0 only when the line starts with the expected text.
    EXPECT_EQ(l.rfind(c.line, 0), 0u) << l;
    TearDown();
  }
  // A status frame whose complement is wrong.
  SetUp();
  Network net;
  net.faults.corrupt = Corrupt::Complement;
  // The status frame goes out directly rather than as a reply to a request, so only the Complement
  // fault acts on it.
  net.emit(statusFrame(0x8B, 0), t0);
  std::string l;
  nuv_decodePacket(l, "NET", net.takeChunks(t0).at(0).bytes, true);
  EXPECT_EQ(l, "ERR: wrong data detected: $8B / $75");
}

// Here the dim stays at level 0 while device A3 is switched to level 1.
TEST_F(NuvRoundTrip, DeviceAndDimAtDifferentCrcLevels) {
  Network net;
  setUpNetwork(net, 0);
  net.device(3)->crc = 1;
  // A device at level 1 refuses a request without checksum, and the interface counts it.
  EXPECT_TRUE(trip(net, "PUT_IO A3", t0).empty());
  // The refused request raises the seventh interface counter to one.
  EXPECT_EQ(net.counters()[6], 1);
  // Its replies carry a checksum that a DIM at level 0 reads as payload.
  net.emit(makeFrame(0x04, 0x30, 0xA0, {}, 1), t0);
  std::string l;
  nuv_decodePacket(l, "NET", net.takeFrames().at(0), true);
  EXPECT_EQ(l, "ERR: unknown NUVprotocol packet");
  // A reply without payload and without checksum, at level 1.
  {
    TdimNuv& d = *dim_as<TdimNuv>(dim_find("NET").get());
    std::lock_guard<std::mutex> g(d.dataMutex);
    // The dim is switched to level 1 under the lock, so the next decode expects the extra check
    // that this frame lacks.
    d.ifStat.crc = 1;
  }
  net.emit(makeFrame(0x04, 0x10, 0x00, {}), t0);
  nuv_decodePacket(l, "NET", net.takeFrames().at(0), true);
  EXPECT_EQ(l.rfind("ERR: wrong extra CRC: $", 0), 0u) << l;
  // A device at level 0 does not understand the request with a checksum.
  EXPECT_TRUE(trip(net, "PUT_IO A1", t0).empty());
}

// All six requests are written to the pty before anything is read, and the replies must come back
// decoded in request order. A1 and A7 show as "(...)" until their GET_INFO is decoded, while A3 is
// never identified in this run.
TEST_F(NuvRoundTrip, OverAPtyWithNoiseSplitFramesAndPacing) {
  struct Setting {
    const char* name;
    Faults faults;
  };
  Faults noisy;
  noisy.noiseBefore = {0x00, 0x13, 0xF5};
  noisy.noiseAfter = {0x42};
  // The split settings spread a frame over separate reads, so nuv_cutFrames must keep the partial
  // bytes in tail between calls.
  noisy.splitAt = 5;
  noisy.splitGap = Ms(3);
  Faults paced;
  paced.pace = true;
  paced.noiseAfter = {0xF5, 0x00};
  Setting settings[] = {{"noise and split", noisy}, {"paced", paced}};
  const char* lines[] = {"PUT_INFO A1", "PUT_IO A3", "PUTNUVDATA", "PUT_SW A1", "PUT_INFO A7", "PUT_D0 A7"};
  const char* expected[] = {
      "(...) A1 GET_INFO D0 Quastovar.QS.DO1.V1.4", "(...) A3 GET_IO IN I3off I2on I1off",
      "GETNUVDATA D0 115200b/s Pkt NOerrors TxOk Firmware:3", "(QS-DO1) A1 GET_SW Pon 1on 2off 4on Noff Xoff",
      "(...) A7 GET_INFO D0 Quastovar.QS.IO1.V1.4", "(QS-IO1) A7 GET_D0 D0 P0DO P1DO P2DO P3DO P4DO P5DO P6DO P7DO P8DO P9DO"};
  for (auto& s : settings) {
    SCOPED_TRACE(s.name);
    SetUp();
    PtyPort port;
    Network net;
    setUpNetwork(net, 0);
    net.faults = s.faults;
    // The server is not threaded here; the loop drives it by calling pump, then reads whatever
    // reached the slave side.
    Server server(net, port);
    // Opening the slave in raw mode passes frame bytes through without terminal line processing.
    int fd = e2e_openRawTerminal(port.slavePath());
    ASSERT_GE(fd, 0);
    for (const char* line : lines) {
      TopArrOfByte frame;
      nuv_encodePacket(frame, "NET", line);
      ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    TopArrOfByte tail;
    std::vector<std::string> got;
    int noise = 0;
    auto end = Clock::now() + std::chrono::seconds(3);
    // The loop stops once all replies are in, or after 3 seconds of wall time so a lost frame
    // fails the test instead of hanging it.
    while (got.size() < std::size(lines) && Clock::now() < end) {
      server.pump(1);
      pollfd p{fd, POLLIN, 0};
      // With a 1 ms poll and no data, the loop goes back to pumping the server.
      if (::poll(&p, 1, 1) <= 0) continue;
      uint8_t buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      // Noise pieces are only counted; complete frames go to the length-taking decoder overload.
      nuv_cutFrames(tail, buf, static_cast<size_t>(n), [&](TnuvPiece kind, const uint8_t* b, size_t len) {
        if (kind == TnuvPiece::Noise) {
          ++noise;
          return;
        }
        std::string l;
        nuv_decodePacket(l, "NET", b, len, true);
        got.push_back(l);
      });
    }
    EXPECT_EQ(got, std::vector<std::string>(std::begin(expected), std::end(expected)));
    // Both settings add bytes after each frame, so the cutter must report at least one noise
    // piece.
    EXPECT_GE(noise, 1);
    ::close(fd);
    TearDown();
  }
}
