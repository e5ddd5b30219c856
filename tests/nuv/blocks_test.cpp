// Every block write and I/O-device operation, encoded and turned into the
// device's answer (opcode high nibble 0, sender and receiver swapped): the
// decoder shows the data words that went in, so a block read from a device
// can be written back to it word for word.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dim/nuv_names.h"
#include "dim/store_fixture.h"
#include "nuv/nuv_decode.h"
#include "nuv/nuv_encode.h"
#include "nuv/nuv_frame.h"

namespace {

// How the sent frame becomes the reply the decoder is given.
enum class Reply {
  Echo,      // the same frame from the device: opcode $0B / $0C
  GetDatas,  // a GET_DATAS reply carrying the written record (sub-operation 7, N 39)
};

struct RoundTrip {
  int io;            // kind recorded for the node: 0 output, 1 input, 4 QS-IO1
  const char* line;  // the command sent
  const char* word;  // block word of the reply; nullptr: the command word
  const char* data;  // data words of the reply; nullptr: the command's words 2..
  Reply reply = Reply::Echo;
};

const std::vector<RoundTrip> kRoundTrips = {
    {0, "WRITE_NODE A1 B3", nullptr, nullptr},
    {0, "WRITE_COMENABLE A1 COMENABLE_ON IOSW_OFF ADMPWD_ON OUTPWD_OFF DATA_ON O3_OFF O2_ON O1_ON", nullptr, nullptr},
    {1, "WRITE_COMENABLE B1 COMENABLE_OFF IOSW_ON ADMPWD_OFF SYNC_ON DATA_OFF I3_ON I2_OFF I1_ON", nullptr, nullptr},
    {0, "WRITE_COMENABLE A1 DATA_ON", nullptr,
     "COMENABLE_OFF IOSW_OFF ADMPWD_OFF OUTPWD_OFF DATA_ON O3_OFF O2_OFF O1_OFF"},
    {1, "WRITE_WATCHCORR B1 255", nullptr, nullptr},
    {1, "WRITE_WATCHCORR B1 0", nullptr, nullptr},
    {0, "WRITE_ADMPWD A1 012345670123456 012345670123456", nullptr, nullptr},
    {0, "WRITE_IO1PWD A1 777777777777777 777777777777777", nullptr, nullptr},
    {0, "WRITE_IO2PWD A1 1 1", nullptr, "100000000000000 100000000000000"},
    {0, "WRITE_IO3PWD A1 765", nullptr, "765000000000000 765000000000000"},
    {0, "WRITE_OUT1PLSPRT A1 2.3", nullptr, nullptr},
    {0, "WRITE_OUT2PLSPRT A1 25.0", nullptr, nullptr},
    {0, "WRITE_OUT3PLSPRT A1 0.0", nullptr, nullptr},
    {0, "WRITE_OUT1LOCKPRT A1 12.7", nullptr, nullptr},
    {0, "WRITE_OUT2LOCKPRT A1 0.1", nullptr, nullptr},
    {0, "WRITE_OUT3LOCKPRT A1 19.9", nullptr, nullptr},
    {0, "WRITE_OUT1PLSPRT A1 5.29", nullptr, "5.2"},
    {0, "WRITE_OUTLOCK A1 O31", nullptr, nullptr},
    {0, "WRITE_OUTLOCK A1 O", nullptr, nullptr},
    {0, "WRITE_OUT3LNKPRT A1 O21 15*15M", nullptr, nullptr},
    {0, "WRITE_OUT3LNKPRT A1 O 0*1S", nullptr, nullptr},
    {0, "WRITE_OUTMAP A1 A1K1.O1 A3K2.O21 B7K3.O321", nullptr, nullptr},
    {0, "WRITE_OUTMAP A1", nullptr, ""},
    {1, "WRITE_INPTIMERS B2 I1ON.5*1S I1OFF.2*1M I2ON.0*0S I2OFF.15*15M I3ON.1*15S I3OFF.0*0S", nullptr, nullptr},
    {1, "WRITE_INPTIMERS B2 I2OFF.3*1M", nullptr,
     "I1ON.0*0S I1OFF.0*0S I2ON.0*0S I2OFF.3*1M I3ON.0*0S I3OFF.0*0S"},
    {1,
     "WRITE_CMDTIMERS B2 C1ON.1*1S C1OFF.2*15S C2ON.3*1M C2OFF.4*15M C3ON.5*0S C3OFF.6*1S C4ON.7*15S C4OFF.8*1M "
     "C5ON.9*15M C5OFF.10*0S C6ON.11*1S C6OFF.12*15S C7ON.13*1M C7OFF.14*15M C8ON.15*0S C8OFF.0*1S",
     nullptr, nullptr},
    {1, "WRITE_WATCH1PRT B2 ON.MONDAY.08.30.00 OFF.DAILY.17.05.09", nullptr, nullptr},
    {1, "WRITE_WATCH2PRT B2 ON.SATURDAY.23.59.59 OFF.SUNDAY.00.00.00", nullptr, nullptr},
    {1, "WRITE_WATCH2PRT B2 OFF.FRIDAY.7.5.3", nullptr, "ON.SUNDAY.00.00.00 OFF.FRIDAY.07.05.03"},
    {1,
     "WRITE_CMD14 B2 C1.A1.K1.AND.NOT.A2.K2.SET.A3.O1P C2.ON.NOP.ON.INITALLPRG C3.NOT.T1.XOR.C5.RESET.B7.O32P "
     "C4.ANYA.ANYIO.OR.ANYB.ANYK.WRITE.ANYB.O101P",
     nullptr, nullptr},
    {1,
     "WRITE_CMD58 B2 C5.ON.NOP.ON.M1ON C6.ON.NOP.ON.INITPRG.2.3 C7.NOT.B1.M2.AND.NOT.A7.IO3.PUT_SW.A7 "
     "C8.C4.AND.C8.SET.B1.M2",
     nullptr, nullptr},
    {1, "WRITE_CMD58 B2 C6.T1.OR.T2.RESET.ANYA.M1 C8.B7.M1.NOP.ANYB.ANYIO.GET_IO", nullptr,
     "C5.ON.NOP.ON.INITALLPRG C6.T1.OR.T2.RESET.ANYA.M1 C7.ON.NOP.ON.INITALLPRG C8.B7.M1.NOP.ANYB.ANYIO.GET_IO"},
    {4, "WRITE_PCONF A7 P0DI P1AI P2DO P3AI P4DI P5DO P6DO P7DI P8AI P9DI", nullptr, nullptr},
    {4, "WRITE_PCONF A7 P2AI P9AI", nullptr, "P0DO P1DO P2AI P3DO P4DO P5DO P6DO P7DO P8DO P9AI"},
    {4, "WRITE_DORCONF A7 P0DR P1DO P2DR P3DR P4DO P5DR P6DO P7DR P8DR P9DR", nullptr, nullptr},
    {4, "SET_CRC A7 1", nullptr, "1/1"},
    {4, "SET_CRC A7 6", nullptr, "6/6"},
    {4, "SET_PWM A7 O1_5_100 O3_127_0", nullptr, nullptr},
    {4, "SET_PWM A7 O2_0_1", nullptr, nullptr},
    {4, "PUT_PAR A7 PAR111", nullptr, nullptr},
    {4, "PUT_PAR A7 5", nullptr, "PAR5"},
    {4, "WRITE_PAR A7 PAR5 7", nullptr, nullptr},
    {4, "PUT_DATA A7 ID15", nullptr, nullptr},
    {4, "PUT_DATAS A7 ID8", nullptr, nullptr},
    {4, "WRITE_DATA A7 ID5 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 255", nullptr, nullptr},
    {4, "WRITE_DATA A7 0 11 12 13", nullptr, "ID0 11 12 13 0 0 0 0 0 0 0 0 0 0 0 0 0"},
    {4, "WRITE_DATAS A7 ID9 11", "WRITE_DATA", "ID9 11 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
    {4, "WRITE_DATAS A7 ID3 \"HI EVERYONE ![$00][$00][$01]", "GET_DATAS", "ID3 HI EVERYONE ![$00][$00][$01]",
     Reply::GetDatas},
    {4, "WRITE_DATAS A7 ID3 \"ABCDEFGHIJKLMNOP", "GET_DATAS", "ID3 ABCDEFGHIJKLMNOP", Reply::GetDatas},
    {4, "SETP A7 P0 P3 P9", nullptr, nullptr},
    {4, "SETP A7", nullptr, nullptr},
    {4, "RESETP A7 P1 P2 P4 P5 P6 P7 P8", nullptr, nullptr},
    {4, "WRITEP A7 P0=1 P1=0 P2=1 P3=0 P4=0 P5=1 P6=0 P7=0 P8=1 P9=1", nullptr, nullptr},
    {4, "WRITEP A7 P", nullptr, "P0=0 P1=0 P2=0 P3=0 P4=0 P5=0 P6=0 P7=0 P8=0 P9=0"},
};

class NuvBlocks : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("NET", "NUV");
  }
  static void setIo(int node, int io) {
    auto* nuv = dim_as<TdimNuv>(dim_find("NET").get());
    std::lock_guard<std::mutex> g(nuv->dataMutex);
    nuv->events.rx.node[node].io = static_cast<uint8_t>(io);
  }
};

std::string wordsFrom(const TopArrOfAnsiString& w, size_t first) {
  std::string s;
  for (size_t i = first; i < w.size(); ++i) s += (s.empty() ? "" : " ") + w[i];
  return s;
}

TEST_F(NuvBlocks, EveryBlockReadsBackAsWritten) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.line);
    const TopArrOfAnsiString sent = str_split(c.line, ' ');
    const int node = str_indexOf(nuvNodeNames, sent[1]);
    ASSERT_GE(node, 0);
    setIo(node, c.io);

    TopArrOfByte f;
    std::string refused;
    nuv_encodePacket(f, "NET", c.line, &refused);
    ASSERT_FALSE(f.empty()) << "refused: " << refused;
    // The device's answer: command nibble kept, sender and receiver swapped,
    // so the check nibble still holds.
    f[kNuvIdxOpcode] &= 0x0F;
    std::swap(f[kNuvIdxSender], f[kNuvIdxReceiver]);
    if (c.reply == Reply::GetDatas) {
      f[kNuvIdxPayload] = static_cast<uint8_t>(0x70 | (f[kNuvIdxPayload] & 0x0F));
      f.insert(f.end() - 1, 0x00);
      f[kNuvIdxNibbles] = 39;
      nuv_finishFrame(f, kNuvCrcNone);
    }

    std::string line;
    nuv_decodePacket(line, "NET", f, false);
    const TopArrOfAnsiString got = str_split(line, ' ');
    ASSERT_GE(got.size(), 4u) << line;
    EXPECT_EQ(got[1], nuvNodeNames[static_cast<size_t>(node)]) << line;
    EXPECT_EQ(got[2], c.word ? c.word : sent[0]) << line;
    EXPECT_EQ(got[3], "D0") << line;
    EXPECT_EQ(str_upper(wordsFrom(got, 4)), c.data ? c.data : wordsFrom(sent, 2)) << line;
  }
}

// A block read back is written back to the same frame: decoding the echo and
// encoding its words again gives the bytes first sent.
TEST_F(NuvBlocks, WritingBackAReadBlockRestoresTheFrame) {
  for (const auto& c : kRoundTrips) {
    const TopArrOfAnsiString sent = str_split(c.line, ' ');
    // SET_CRC answers with the level of both nibbles ("1/1"), not the word sent.
    if (c.reply != Reply::Echo || sent[0] == "SET_CRC") continue;
    SCOPED_TRACE(c.line);
    const int node = str_indexOf(nuvNodeNames, sent[1]);
    setIo(node, c.io);
    TopArrOfByte first;
    nuv_encodePacket(first, "NET", c.line);
    ASSERT_FALSE(first.empty());
    TopArrOfByte echo = first;
    echo[kNuvIdxOpcode] &= 0x0F;
    std::swap(echo[kNuvIdxSender], echo[kNuvIdxReceiver]);
    std::string line;
    nuv_decodePacket(line, "NET", echo, false);
    const TopArrOfAnsiString got = str_split(line, ' ');
    ASSERT_GE(got.size(), 4u) << line;
    // The data words after the node, with the command word sent.
    std::string again = sent[0] + " " + sent[1];
    const std::string data = wordsFrom(got, 4);
    if (!data.empty()) again += " " + data;
    TopArrOfByte second;
    std::string refused;
    nuv_encodePacket(second, "NET", again, &refused);
    EXPECT_EQ(second, first) << again << " refused: " << refused;
  }
}

}  // namespace
