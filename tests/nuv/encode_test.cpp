// The encoder: every command-table row, the argument forms, the refused lines
// and the frames of a DIM's CRC level.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "dim/store_fixture.h"
#include "nuv/nuv_cmdtable.h"
#include "nuv/nuv_encode.h"
#include "nuv/hex_bytes.h"
#include "nuv/nuv_frame.h"

namespace {

struct EncodeCase {
  const char* line;
  int level;             // the CRC level of the DIM the line is sent on
  const char* expected;  // "" = empty frame
};

const std::vector<EncodeCase> kWorkedExamples = {
    {"PUTNUVDATA", 0, "FA 07 04 80 00 8F 8F F5"},
    {"PUTNUVDATA", 1, "FA 07 04 80 00 8F 8F F5"},
    {"SETNUVNODE_0", 0, "FA 08 06 81 01 0F 0F 00 F5"},
    {"SETNUVNODE_8", 1, "FA 08 06 81 09 0F 0F 80 F5"},
    {"SET A1 O13", 0, "FA 08 05 86 02 00 10 50 F5"},
    {"SET A1 O13", 1, "FA 09 07 86 01 00 10 59 A0 F5"},
    {"PUT_INFO A1", 0, "FA 08 05 8A 09 00 10 20 F5"},
    {"PUT_INFO A1", 1, "FA 09 07 8A 03 00 10 2C 60 F5"},
    {"put_info a1", 0, "FA 08 05 8A 09 00 10 20 F5"},
    {"  put_info \t a1  ", 0, "FA 08 05 8A 09 00 10 20 F5"},
    {"SET B2 O13", 0, "FA 08 05 86 09 00 A0 50 F5"},
    {"RESET B2 O13", 0, "FA 08 05 85 0D 00 A0 20 F5"},
    {"WRITE A4 O110P", 0, "FA 08 05 87 0D 00 40 E0 F5"},
    {"SYNC MONDAY 18:23:45", 0, "FA 0A 0A 88 00 00 10 18 23 45 F5"},
    {"CLEARNUVERRORS", 0, "FA 08 06 85 05 0F 0F FF F5"},
    {"CLEARNUVERRORS STOPKO TXKO", 0, "FA 08 06 85 05 0F 0F 22 F5"},
    {"CLEARNUVERRORS NOSUCH", 0, "FA 08 06 85 05 0F 0F 00 F5"},
    // The stored fifteen digits of B3, then six digits given in the line.
    {"ENTERCONFMODE B3", 0, "FA 0F 13 8D 01 00 B0 01 23 45 67 01 23 45 60 F5"},
    {"ENTERCONFMODE B3 765432", 0, "FA 0F 13 8D 07 00 B0 76 54 32 00 00 00 00 00 F5"},
    {"RAW FA-07-04-80-00-8F-8F-F5", 0, "FA 07 04 80 00 8F 8F F5"},
    {"RAW FA-00-04-80-05-8F-8F-F5", 0, "FA 07 04 80 00 8F 8F F5"},
};

// One case or more for each row; the interface commands are finished at
// level 0 whatever the DIM's level.
const std::vector<EncodeCase> kRowCases = {
    {"SETNUVTYPE_PKT", 1, "FA 08 06 82 03 0F 0F 01 F5"},
    {"SETNUVTYPE_RAW", 0, "FA 08 06 82 02 0F 0F 00 F5"},
    {"SETNUVSPEED_9600", 0, "FA 08 06 83 03 0F 0F 00 F5"},
    {"SETNUVSPEED_19200", 0, "FA 08 06 83 02 0F 0F 01 F5"},
    {"SETNUVSPEED_57600", 0, "FA 08 06 83 01 0F 0F 02 F5"},
    {"SETNUVSPEED_115200 EXTRA WORDS", 1, "FA 08 06 83 00 0F 0F 03 F5"},
    {"BLINK 3", 1, "FA 08 06 84 07 0F 0F 03 F5"},
    {"BLINK 258", 0, "FA 08 06 84 06 0F 0F 02 F5"},
    {"PUTNUVERRORS", 1, "FA 08 06 85 05 0F 0F 00 F5"},
    {"CLEARNUVERRORS", 1, "FA 08 06 85 05 0F 0F FF F5"},
    {"CLEARNUVERRORS STOPKO TXKO", 0, "FA 08 06 85 05 0F 0F 22 F5"},
    {"CLEARNUVERRORS NUVBUSY RXFIFOKO RXOERR RXFERR RXCRCKO", 0, "FA 08 06 85 0D 0F 0F 5D F5"},
    {"CLEARNUVERRORS NOSUCH", 0, "FA 08 06 85 05 0F 0F 00 F5"},
    {"SET B2 O13", 0, "FA 08 05 86 09 00 A0 50 F5"},
    {"SET B2 O321P", 1, "FA 09 07 86 0F 00 A0 F6 A0 F5"},
    {"SET A1 M1", 0, "FA 08 05 86 0F 00 10 80 F5"},
    {"SET A1 M2", 0, "FA 08 05 86 07 00 10 00 F5"},
    {"RESET B2 O13", 0, "FA 08 05 85 0D 00 A0 20 F5"},
    {"RESET A1 M1", 0, "FA 08 05 85 03 00 10 70 F5"},
    {"RESET A1 M2", 1, "FA 09 07 85 0F 00 10 FF B0 F5"},
    {"RESET D8 O123", 0, "FA 08 05 85 0D 00 80 00 F5"},
    {"WRITE A4 O110P", 0, "FA 08 05 87 0D 00 40 E0 F5"},
    {"WRITE A4 O0P1", 0, "FA 08 05 87 02 00 40 10 F5"},
    {"WRITE A4 O1111", 1, "FA 09 07 87 09 00 40 74 90 F5"},
    {"SYNC MONDAY 18:23:45", 0, "FA 0A 0A 88 00 00 10 18 23 45 F5"},
    {"SYNC DAILY 7:05", 1, "FA 0B 0C 88 06 00 70 07 05 00 7C F5"},
    {"SYNC SATURDAY 0:0:9", 0, "FA 0A 0A 88 07 00 60 00 00 09 F5"},
    {"ENTERCONFMODE B3", 0, "FA 0F 13 8D 01 00 B0 01 23 45 67 01 23 45 60 F5"},
    {"ENTERCONFMODE B3 765432", 0, "FA 0F 13 8D 07 00 B0 76 54 32 00 00 00 00 00 F5"},
    {"ENTERCONFMODE B3 765432", 1, "FA 10 15 8D 04 00 B0 76 54 32 00 00 00 00 04 70 F5"},
    {"EXITCONFMODE A2", 0, "FA 0F 13 8F 0D 00 20 00 00 00 00 00 00 00 00 F5"},
    {"EXITCONFMODE B3 7", 0, "FA 0F 13 8F 03 00 B0 70 00 00 00 00 00 00 00 F5"},
    {"PUT_CONFMODE A1", 0, "FA 07 04 8D 0C 00 10 F5"},
    {"PUT_CONFMODE A1", 1, "FA 08 06 8D 01 00 10 E3 F5"},
    {"PUT_SW A2 IGNORED", 0, "FA 07 04 82 00 00 20 F5"},
    {"PUT_IO A3", 0, "FA 07 04 83 00 00 30 F5"},
    {"PUT_WATCH A4", 0, "FA 07 04 88 0C 00 40 F5"},
    {"PUT_NODE A5", 0, "FA 08 05 8A 0F 00 50 00 F5"},
    {"PUT_NODE B7", 1, "FA 09 07 8A 03 00 F0 00 60 F5"},
    {"PUT_COMENABLE A6", 0, "FA 08 05 8A 04 00 60 80 F5"},
    {"PUT_WATCHCORR A7", 0, "FA 08 05 8A 00 00 70 D0 F5"},
    {"PUT_ADMPWD B1", 0, "FA 08 05 8A 07 00 90 40 F5"},
    {"PUT_IO1PWD B2", 0, "FA 08 05 8A 05 00 A0 50 F5"},
    {"PUT_IO2PWD B3", 0, "FA 08 05 8A 07 00 B0 60 F5"},
    {"PUT_IO3PWD B4", 0, "FA 08 05 8A 01 00 C0 70 F5"},
    {"PUT_PCONF B5", 0, "FA 08 05 8A 02 00 D0 50 F5"},
    {"PUT_DORCONF B6", 0, "FA 08 05 8A 02 00 E0 60 F5"},
    {"PUT_OUTMAP B7", 0, "FA 08 05 8A 04 00 F0 10 F5"},
    {"PUT_OUTLOCK D0", 0, "FA 08 05 8A 06 00 00 C0 F5"},
    {"PUT_OUT3LNKPRT D8", 0, "FA 08 05 8A 01 00 80 30 F5"},
    {"PUT_OUT1LOCKPRT A1", 0, "FA 08 05 8A 02 00 10 90 F5"},
    {"PUT_OUT2LOCKPRT A1", 0, "FA 08 05 8A 01 00 10 A0 F5"},
    {"PUT_OUT3LOCKPRT A1", 0, "FA 08 05 8A 00 00 10 B0 F5"},
    {"PUT_OUT1PLSPRT A1", 0, "FA 08 05 8A 06 00 10 D0 F5"},
    {"PUT_OUT2PLSPRT A1", 0, "FA 08 05 8A 05 00 10 E0 F5"},
    {"PUT_OUT3PLSPRT A1", 1, "FA 09 07 8A 0D 00 10 FF 60 F5"},
    {"PUT_CMD14 B2", 0, "FA 08 05 8A 01 00 A0 10 F5"},
    {"PUT_CMD58 B2", 0, "FA 08 05 8A 0C 00 A0 C0 F5"},
    {"PUT_INPTIMERS B2", 0, "FA 08 05 8A 09 00 A0 90 F5"},
    {"PUT_CMDTIMERS B2", 0, "FA 08 05 8A 03 00 A0 30 F5"},
    {"PUT_WATCH1PRT B2", 0, "FA 08 05 8A 0A 00 A0 A0 F5"},
    {"PUT_WATCH2PRT B2", 1, "FA 09 07 8A 07 00 A0 BA 60 F5"},
    {"PUT_PWM A7", 0, "FA 08 05 8C 08 00 70 30 F5"},
    {"PUT_D0 A7", 0, "FA 08 06 8C 0B 00 70 00 F5"},
    {"PUT_D1 A7", 0, "FA 08 06 8C 0A 00 70 01 F5"},
    {"PUT_D2 A7", 0, "FA 08 06 8C 09 00 70 02 F5"},
    {"PUT_D3 A7", 0, "FA 08 06 8C 08 00 70 03 F5"},
    {"PUT_D4 A7", 0, "FA 08 06 8C 0F 00 70 04 F5"},
    {"PUT_D5 A7", 1, "FA 09 08 8C 06 00 70 05 7F F5"},
    {"RAW FA-07-04-80-00-8F-8F-F5", 0, "FA 07 04 80 00 8F 8F F5"},
    {"RAW FA-00-04-80-05-8F-8F-F5", 0, "FA 07 04 80 00 8F 8F F5"},
    {"RAW $FA-0-5-86-0-0-10-50-F5", 1, "FA 09 07 86 01 00 10 59 A0 F5"},
    {"RAW FA-1FF-06", 0, "FA FF 06"},
    {"RAW FA-00-04-80-05-8F-F5", 1, "FA 06 04 80 05 8F F5"},
};

// The block writes and the I/O-device sub-operations, with the worked
// packings of their arguments.
const std::vector<EncodeCase> kBlockCases = {
    {R"(WRITE_NODE A1 B2)", 0, "FA 08 06 8B 00 00 10 0A F5"},
    {R"(WRITE_COMENABLE A1 DATA_ON O1_ON)", 0, "FA 09 07 8B 0B 00 10 80 90 F5"},
    {R"(WRITE_COMENABLE A1 COMENABLE_ON COMENABLE_OFF)", 0, "FA 09 07 8B 02 00 10 80 00 F5"},
    {R"(WRITE_COMENABLE A1)", 0, "FA 09 07 8B 02 00 10 80 00 F5"},
    {R"(WRITE_WATCHCORR A1 5)", 0, "FA 09 07 8B 02 00 10 D0 50 F5"},
    {R"(WRITE_ADMPWD A1 12 12)", 0, "FA 17 24 8B 0A 00 10 41 20 00 00 00 00 00 00 41 20 00 00 00 00 00 00 F5"},
    {R"(WRITE_IO1PWD A1 1 1)", 0, "FA 17 24 8B 0A 00 10 51 00 00 00 00 00 00 00 51 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_IO3PWD B1 765432107654321 765432107654321)", 0, "FA 17 24 8B 02 00 90 77 65 43 21 07 65 43 21 77 65 43 21 07 65 43 21 F5"},
    {R"(WRITE_PCONF A7 P0DI P1AI)", 0, "FA 0C 0D 8B 0D 00 70 50 C0 80 00 00 F5"},
    {R"(WRITE_PCONF A7 P9AI P3DI P2AI)", 0, "FA 0C 0D 8B 08 00 70 51 01 08 18 00 F5"},
    {R"(WRITE_DORCONF A7 P0DR)", 0, "FA 0A 09 8B 0E 00 70 60 40 00 F5"},
    {R"(WRITE_OUTMAP A1 B2K1.O3 B2K3.O21)", 0, "FA 1D 2F 8B 0C 00 10 10 00 00 00 00 00 00 00 00 00 00 00 04 03 00 00 00 00 00 00 00 00 F5"},
    // An entry given twice is ORed into the same nibble.
    {R"(WRITE_OUTMAP A1 B2K1.O1 B2K1.O2)", 0, "FA 1D 2F 8B 08 00 10 10 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_OUTLOCK A1 O1)", 0, "FA 08 06 8B 07 00 10 C1 F5"},
    {R"(WRITE_OUT3LNKPRT A1 O12 2*15S)", 0, "FA 09 07 8B 06 00 10 3D 20 F5"},
    {R"(WRITE_OUT3LNKPRT A1 O12 2*15S)", 1, "FA 0A 09 8B 06 00 10 3D 28 80 F5"},
    {R"(WRITE_OUT1LOCKPRT A1 1.0)", 0, "FA 09 07 8B 09 00 10 90 A0 F5"},
    {R"(WRITE_OUT1PLSPRT A1 5.2)", 0, "FA 09 07 8B 00 00 10 D3 40 F5"},
    {R"(WRITE_OUT1PLSPRT A1 25.0)", 0, "FA 09 07 8B 02 00 10 DF A0 F5"},
    {R"(WRITE_OUT2PLSPRT A1 0.25)", 0, "FA 09 07 8B 06 00 10 E0 20 F5"},
    {R"(WRITE_OUT3PLSPRT A1 2.3)", 0, "FA 09 07 8B 03 00 10 F1 70 F5"},
    {R"(WRITE_CMD14 B2 C2.T1.AND.B2.IO2.SET.A1.O21P)", 0, "FA 18 25 8B 0E 00 A0 10 00 00 00 00 3A A1 61 B0 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_CMD58 B2 C5.ON.NOP.ON.M1ON)", 0, "FA 18 25 8B 01 00 A0 C0 00 00 C0 00 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_INPTIMERS B2 I1ON.3*1S I2ON.2*15S I2OFF.3*1M)", 0, "FA 0E 11 8B 0D 00 A0 91 30 02 24 30 00 00 F5"},
    {R"(WRITE_CMDTIMERS B2 C1ON.1*1S)", 0, "FA 18 25 8B 02 00 A0 31 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_WATCH1PRT B2 ON.DAILY.8.30.00)", 0, "FA 10 15 8B 07 00 A0 A0 03 00 80 70 00 00 00 00 F5"},
    {R"(WRITE_WATCH2PRT B2 ON.DAILY.8.30.00 OFF.DAILY.17.0.0)", 0, "FA 10 15 8B 07 00 A0 B0 03 00 80 70 00 01 70 70 F5"},
    {R"(SET_CRC A1 1)", 0, "FA 09 08 8C 0C 00 10 10 11 F5"},
    {R"(SET_CRC A1 1)", 1, "FA 0A 0A 8C 03 00 10 10 11 C3 F5"},
    {R"(SET_PWM A1 O1_5_100)", 0, "FA 0E 12 8C 0E 00 10 51 05 64 00 00 00 00 F5"},
    {R"(WRITE_DATA A7 5 11 12 13)", 0, "FA 18 26 8C 0C 00 70 85 0B 0C 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_DATAS A7 5 11)", 0, "FA 18 26 8C 0D 00 70 85 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_DATAS A7 5 "HI)", 0, "FA 18 26 8C 07 00 70 85 48 49 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
    {R"(PUT_DATA A7 5)", 0, "FA 08 06 8C 08 00 70 65 F5"},
    {R"(PUT_DATAS A7 5)", 0, "FA 09 07 8C 08 00 70 65 00 F5"},
    {R"(WRITE_PAR A7 1 2)", 0, "FA 0A 0A 8C 03 00 70 B0 01 02 F5"},
    {R"(PUT_PAR A7 1)", 0, "FA 09 08 8C 03 00 70 90 01 F5"},
    {R"(SETP A7 P345)", 0, "FA 0A 0A 8C 01 00 70 D0 00 07 F5"},
    {R"(SETP A7 P9)", 0, "FA 0A 0A 8C 0E 00 70 D0 00 80 F5"},
    {R"(RESETP A7 P3)", 0, "FA 0A 0A 8C 04 00 70 E0 00 01 F5"},
    {R"(WRITEP A7 P)", 0, "FA 0A 0A 8C 04 00 70 F0 00 00 F5"},
    {R"(WRITEP A7 P3456)", 0, "FA 0A 0A 8C 0B 00 70 F0 00 0F F5"},
    {R"(WRITEP A7 P0=1 P9=1 P4=0)", 0, "FA 0A 0A 8C 08 00 70 F0 04 80 F5"},
    // The forms a device's reply shows are taken back: one password word,
    // BCD times with leading zeros, unused program lines (INITALLPRG),
    // ANYA/ANYB targets, "??" timer bases (written as code 0), the PAR and ID
    // prefixes and the record text with its [$hh] bytes.
    {R"(WRITE_IO2PWD A1 7)", 0, "FA 17 24 8B 0A 00 10 67 00 00 00 00 00 00 00 67 00 00 00 00 00 00 00 F5"},
    {R"(WRITE_OUT2LOCKPRT A1 25.0)", 0, "FA 09 07 8B 05 00 10 AF A0 F5"},
    {R"(WRITE_OUT3LOCKPRT A1 0.0)", 0, "FA 09 07 8B 01 00 10 B0 00 F5"},
    {R"(WRITE_WATCH1PRT B2 ON.MONDAY.08.30.00 OFF.SUNDAY.17.05.09)", 0, "FA 10 15 8B 0B 00 A0 A0 03 00 80 10 90 51 70 00 F5"},
    {R"(WRITE_CMD14 B2 C1.ON.NOP.ON.INITALLPRG C2.ANYA.K1.OR.NOT.ANYB.M1.SET.ANYB.M1 C3.ON.NOP.ON.INITPRG.2.3 C4.ON.NOP.ON.PUT_IO.ANYA)", 0,
     "FA 18 25 8B 0D 00 A0 10 00 00 00 00 18 F6 68 80 00 00 92 30 00 00 30 00 F5"},
    {R"(WRITE_CMDTIMERS B2 C8OFF.15*15M C1ON.3*??)", 0, "FA 18 25 8B 06 00 A0 30 30 00 00 00 00 00 00 00 00 00 00 00 00 00 08 F0 F5"},
    {R"(WRITE_PAR A7 PAR5 7)", 0, "FA 0A 0A 8C 02 00 70 B0 05 07 F5"},
    {R"(PUT_DATA A7 ID9)", 0, "FA 08 06 8C 04 00 70 69 F5"},
    {R"(WRITE_DATAS A7 ID5 "HI EVERYONE ![$00][$00][$01])", 0,
     "FA 18 26 8C 0D 00 70 85 48 49 20 45 56 45 52 59 4F 4E 45 20 21 00 00 01 F5"},
};

// Block writes and sub-operations that give no frame, with the entry the
// encoder names for the refusal.
struct RefusedCase {
  const char* line;
  const char* refused;
};

const std::vector<RefusedCase> kRefusedBlockCases = {
    {"WRITE_NODE A1 D8", "D8"},
    {"WRITE_NODE A1", "missing node"},
    {"WRITE_NODE", "missing node"},
    {"WRITE_OUTLOCK Z9 O1", "Z9"},
    {"WRITE_COMENABLE A1 DATA_ON FOO_ON", "FOO_ON"},
    {"WRITE_WATCHCORR A1 256", "256"},
    {"WRITE_OUT1PLSPRT A1 25.1", "25.1"},
    {"WRITE_OUT1PLSPRT A1 -1", "-1"},
    {"WRITE_OUT1PLSPRT A1 1,5", "1,5"},
    {"WRITE_OUT1PLSPRT A1 .", "."},
    {"WRITE_OUTLOCK A1 O4", "O4"},
    {"WRITE_OUTLOCK A1 O1231", "O1231"},
    {"WRITE_OUT3LNKPRT A1 O12 2*12S", "2*12S"},
    {"WRITE_OUT3LNKPRT A1 O3 2*15S", "O3"},
    {"WRITE_OUT3LNKPRT A1 O12 16*15S", "16*15S"},
    {"WRITE_OUT3LNKPRT A1 O12", "missing preset"},
    {"WRITE_ADMPWD A1 12 13", "13"},
    {"WRITE_ADMPWD A1 18 18", "18"},
    {"WRITE_ADMPWD A1 1234567012345670 1234567012345670", "1234567012345670"},
    {"WRITE_ADMPWD A1 1 1 1", "1"},
    {"WRITE_ADMPWD A1", "missing password"},
    {"WRITE_OUTMAP A1 B2K4.O3", "B2K4.O3"},
    {"WRITE_OUTMAP A1 D0K1.O3", "D0K1.O3"},
    {"WRITE_OUTMAP A1 B2K1", "B2K1"},
    {"WRITE_OUTMAP A1 B2K1.O4", "B2K1.O4"},
    {"WRITE_INPTIMERS B2 I1ON.1*1S I1OFF.1*1S I2ON.1*1S I2OFF.1*1S I3ON.1*1S I3OFF.1*1S I1ON.2*1S", "I1ON.2*1S"},
    {"WRITE_INPTIMERS B2 CMD1ON.1*1S", "CMD1ON.1*1S"},
    {"WRITE_INPTIMERS B2 I4ON.1*1S", "I4ON.1*1S"},
    {"WRITE_INPTIMERS B2 I1ONX.1*1S", "I1ONX.1*1S"},
    {"WRITE_INPTIMERS B2 I1ON.16*1S", "I1ON.16*1S"},
    {"WRITE_INPTIMERS B2 I1ON.1*2S", "I1ON.1*2S"},
    {"WRITE_CMDTIMERS B2 I1ON.1*1S", "I1ON.1*1S"},
    {"WRITE_CMDTIMERS B2 C9ON.1*1S", "C9ON.1*1S"},
    {"WRITE_WATCH1PRT B2 ON.DAILY.24.0.0", "ON.DAILY.24.0.0"},
    {"WRITE_WATCH1PRT B2 ON.FUNDAY.1.0.0", "ON.FUNDAY.1.0.0"},
    {"WRITE_WATCH1PRT B2 ON.DAILY.1.0", "ON.DAILY.1.0"},
    {"WRITE_WATCH1PRT B2 ON.DAILY.1.0.0 OFF.DAILY.2.0.0 ON.DAILY.3.0.0", "ON.DAILY.3.0.0"},
    {"WRITE_CMD14 B2 C5.ON.NOP.ON.M1ON", "C5.ON.NOP.ON.M1ON"},
    {"WRITE_CMD58 B2 C4.ON.NOP.ON.M1ON", "C4.ON.NOP.ON.M1ON"},
    {"WRITE_CMD14 B2 C1.T2.AND.ON.M1ON", "C1.T2.AND.ON.M1ON"},
    {"WRITE_CMD14 B2 C1.ON.NAND.ON.M1ON", "C1.ON.NAND.ON.M1ON"},
    {"WRITE_CMD14 B2 C1.ON.AND.ON.JUMP", "C1.ON.AND.ON.JUMP"},
    {"WRITE_CMD14 B2 C1.A1.K4.AND.ON.M1ON", "C1.A1.K4.AND.ON.M1ON"},
    {"WRITE_CMD14 B2 C1.ON.AND.ON.SET.A1", "C1.ON.AND.ON.SET.A1"},
    {"WRITE_CMD14 B2 C1.ON.AND.ON.SET.Z1.O1", "C1.ON.AND.ON.SET.Z1.O1"},
    {"WRITE_CMD14 B2 C1.ON.AND.ON.SET.A1.O4", "C1.ON.AND.ON.SET.A1.O4"},
    {"WRITE_CMD14 B2 C1.ON.AND.ON.WRITE.A1.O2", "C1.ON.AND.ON.WRITE.A1.O2"},
    {"WRITE_CMD14 B2 C1.ON.AND", "C1.ON.AND"},
    {"WRITE_CMD14 B2 C1", "C1"},
    {"WRITE_CMD14 B2 C1.ON.NOP.ON.GET_IO C2.ON.NOP.ON.GET_IO C3.ON.NOP.ON.GET_IO C4.ON.NOP.ON.GET_IO "
     "C1.ON.NOP.ON.GET_IO",
     "C1.ON.NOP.ON.GET_IO"},
    {"WRITE_PCONF A7 P0DR", "P0DR"},
    {"WRITE_PCONF A7 P10DI", "P10DI"},
    {"WRITE_DORCONF A7 P0DI", "P0DI"},
    {"SET_CRC A1 7", "7"},
    {"SET_CRC A1 1 2", "2"},
    {"SET_CRC A1", "missing level"},
    {"SET_PWM A1 O1_5_128", "O1_5_128"},
    {"SET_PWM A1 O4_5_100", "O4_5_100"},
    {"SET_PWM A1 O1_5", "O1_5"},
    {"SETP A7 P3 PX", "PX"},
    {"SETP A7 P34X", "PX"},
    {"RESETP A7 Q3", "Q3"},
    {"WRITEP A7 P3=2", "P3=2"},
    {"WRITEP A7 P3=1 P4", "P4"},
    {"PUT_PAR A7 112", "112"},
    {"PUT_PAR A7", "missing parameter"},
    {"WRITE_PAR A7 1 256", "256"},
    {"WRITE_PAR A7 1", "missing value"},
    {"PUT_DATA A7 16", "16"},
    {"PUT_DATAS A7 ID16", "ID16"},
    {"WRITE_DATA A7 5 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "17"},
    {"WRITE_DATA A7 5 256", "256"},
    {"WRITE_DATAS A7 5 \"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQ"},
    {"WRITE_DATAS A7 5 \"", ""},
};

class NuvEncode : public DimStore {
 protected:
  void SetUp() override {
    DimStore::SetUp();
    make("NET", "NUV");
    make("PLAIN", "U16", 4);
    setPassword("B3", "012345670123456");
    setPassword("A2", "");
  }
  static TdimNuv& net() { return *dim_as<TdimNuv>(dim_find("NET").get()); }
  static void setLevel(int level) {
    std::lock_guard<std::mutex> g(net().dataMutex);
    net().ifStat.crc = static_cast<uint8_t>(level);
  }
  static void setPassword(const std::string& node, const std::string& pwd) {
    TdimVal v;
    v.asStr = pwd;
    ASSERT_TRUE(write("NET." + node + ".ADMPWD", v));
  }
  static std::string encode(const std::string& line, const std::string& dim = "NET") {
    TopArrOfByte f = {0x01, 0x02};  // whatever was there before is replaced
    nuv_encodePacket(f, dim, line);
    return hexOf(f);
  }
  static void runCases(const std::vector<EncodeCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.line) + " at level " + std::to_string(c.level));
      setLevel(c.level);
      EXPECT_EQ(encode(c.line), c.expected);
    }
  }
};

TEST_F(NuvEncode, WorkedExamples) { runCases(kWorkedExamples); }

TEST_F(NuvEncode, EveryRowWithItsArguments) { runCases(kRowCases); }

TEST_F(NuvEncode, BlockWritesAndSubOperations) { runCases(kBlockCases); }

TEST_F(NuvEncode, RefusedBlockEntriesAreNamed) {
  for (const auto& c : kRefusedBlockCases) {
    SCOPED_TRACE(c.line);
    TopArrOfByte f = {0x01};
    std::string refused = "before";
    nuv_encodePacket(f, "NET", c.line, &refused);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(refused, c.refused);
  }
  // Lines refused before any entry is looked at name nothing.
  TopArrOfByte f;
  std::string refused = "before";
  nuv_encodePacket(f, "NET", "SET B2 OP", &refused);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(refused, "");
}

TEST_F(NuvEncode, RefusedLinesGiveAnEmptyFrame) {
  const char* lines[] = {
      // no node, a node that is not a node name
      "PUT_INFO", "PUT_INFO Z9", "PUT_INFO A8", "SET", "PUT_D3",
      // output words
      "SET B2 OP", "SET B2 O", "SET B2 O4", "SET B2 O1234P", "SET B2", "SET B2 M3", "SET B2 X13",
      "RESET B2 O1P", "RESET B2 O", "RESET B2 O1234", "RESET B2",
      "WRITE A4 O1", "WRITE A4 O11", "WRITE A4 O1102", "WRITE A4 O110PP", "WRITE A4 M1",
      // SYNC: one word more or less, an unknown day, a time out of range
      "SYNC MONDAY", "SYNC MONDAY 1:2:3 4", "SYNC FUNDAY 1:2:3", "SYNC MONDAY 24:00:00",
      "SYNC MONDAY 12:60", "SYNC MONDAY 12:00:60", "SYNC MONDAY 123:4", "SYNC MONDAY 12", "SYNC MONDAY 1:2:3:4",
      "SYNC MONDAY 1::3", "SYNC MONDAY -1:2",
      // BLINK needs a number
      "BLINK", "BLINK X",
      // configuration-mode passwords
      "ENTERCONFMODE B3 8", "ENTERCONFMODE B3 0123456701234567", "ENTERCONFMODE B3 1 2", "ENTERCONFMODE",
      "ENTERCONFMODE Q1", "EXITCONFMODE B3 12A",
      // RAW bytes that are not hexadecimal, or no bytes at all
      "RAW FA-GG", "RAW", "RAW FA--F5", "RAW FA-$", "RAW FA-0x07", "RAW FA-11112222333344445",
      // no template
      "WRITE_OUT1SHDNPRT A1", "NOSUCH", "", "   ",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(encode(line), "");
  }
  // A stored password that is not made of the digits 0..7 refuses the
  // two-word form but not a given password.
  setPassword("A3", "1289");
  EXPECT_EQ(encode("ENTERCONFMODE A3"), "");
  EXPECT_EQ(encode("ENTERCONFMODE A3 1"), "FA 0F 13 8D 0F 00 30 10 00 00 00 00 00 00 00 F5");
}

TEST_F(NuvEncode, CrcLevelComesFromTheNamedNuvDim) {
  setLevel(1);
  // The name is looked up without regard to case.
  EXPECT_EQ(encode("PUT_INFO A1", "net"), "FA 09 07 8A 03 00 10 2C 60 F5");
  // A DIM that is missing or not of type NUV gives level 0.
  EXPECT_EQ(encode("PUT_INFO A1", "NOPE"), "FA 08 05 8A 09 00 10 20 F5");
  EXPECT_EQ(encode("PUT_INFO A1", "PLAIN"), "FA 08 05 8A 09 00 10 20 F5");
  // Levels 2..6 add no checksum.
  for (int level = 2; level <= 6; ++level) {
    setLevel(level);
    EXPECT_EQ(encode("PUT_INFO A1"), "FA 08 05 8A 09 00 10 20 F5") << level;
  }
  // The configuration-mode password is read from the named DIM: without
  // one the line is refused even with a password word.
  setLevel(0);
  EXPECT_EQ(encode("ENTERCONFMODE B3 1", "NOPE"), "");
  EXPECT_EQ(encode("ENTERCONFMODE B3 1", "PLAIN"), "");
  EXPECT_EQ(encode("ENTERCONFMODE B3 1", "net"), "FA 0F 13 8D 07 00 B0 10 00 00 00 00 00 00 00 F5");
}

TEST_F(NuvEncode, SyncAloneSendsTheCurrentUtcDayAndTime) {
  auto fromBcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const TdateParts before = dt_decode(dt_nowUtc());
    TopArrOfByte f;
    nuv_encodePacket(f, "NET", "SYNC");
    const TdateParts after = dt_decode(dt_nowUtc());
    if (before.second != after.second) continue;  // a second boundary passed: try again
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[kNuvIdxReceiver], (before.dayOfWeek - 1) << 4);
    EXPECT_EQ(fromBcd(f[7]), before.hour);
    EXPECT_EQ(fromBcd(f[8]), before.minute);
    EXPECT_EQ(fromBcd(f[9]), before.second);
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

// Every row of the command table is encoded by one of the tables above.
TEST(NuvCmdTable, EveryRowIsEncodedByACase) {
  std::set<std::string> words;
  auto add = [&](const std::string& line) { words.insert(str_upper(str_trim(line).substr(0, str_trim(line).find(' ')))); };
  for (const auto& c : kWorkedExamples) add(c.line);
  for (const auto& c : kRowCases) add(c.line);
  for (const auto& c : kBlockCases) add(c.line);
  for (const auto& row : nuvCmdEncodeTable) EXPECT_TRUE(words.count(row.name)) << row.name;
}

}  // namespace

namespace {

// Lines made of command words, node names, argument pieces and noise: the
// encoder gives a frame or none, and any frame it gives is a finished long
// frame (the sanitizer build checks every access).
TEST_F(NuvEncode, ArbitraryLinesNeverBreakTheEncoder) {
  std::vector<std::string> pieces = {"A1", "B3", "D8", "Z9", "O", "O13P", "O110P", "M1", "M2", "1:2:3", "99:99",
                                     "MONDAY", "DAILY", "RAW", "FA", "-", "$", "07", "8", "0123456701234567",
                                     "STOPKO", "\t", " ", "P", "\"", "_ERR_", "read", "fl=e", "x",
                                     // entries of the block writes and I/O-device operations
                                     "P345", "P3=1", "P9AI", "C1.ON.NOP.ON.SET.A1.O1", "C5.NOT.ANYA.K1.OR.T2.INITPRG.2",
                                     "I1ON.3*1S", "C8OFF.15*??", "ON.DAILY.8.30.00", "OFF.X.1", "B2K1.O3", "25.0", "2.",
                                     "O12", "2*15S", "O1_5_100", "ID5", "PAR111", "\"HI[$00]", "[$1F]", "\"", "255"};
  for (const auto& row : nuvCmdEncodeTable) pieces.push_back(row.name);
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      if (k) line += rng() % 4 ? " " : "-";
      // Half the lines start with a command word, so their arguments are packed.
      if (k == 0 && rng() % 2) line += nuvCmdEncodeTable[rng() % nuvCmdEncodeTable.size()].name;
      else line += pieces[rng() % pieces.size()];
    }
    setLevel(static_cast<int>(rng() % 3));
    TopArrOfByte f;
    nuv_encodePacket(f, "NET", line);
    if (f.empty() || line.rfind("RAW", 0) == 0) continue;
    SCOPED_TRACE(line);
    ASSERT_GE(f.size(), kNuvMinLongFrame);
    EXPECT_EQ(f.front(), kNuvStartByte);
    EXPECT_EQ(f.back(), kNuvStopByte);
    EXPECT_EQ(f[kNuvIdxLength], f.size() - 1);
    EXPECT_TRUE(nuv_nibbleCountFits(f.size(), f[kNuvIdxNibbles]));
    int32_t check = -1;
    EXPECT_TRUE(nuv_nibbleCheck(f, check));
    EXPECT_EQ(check, f[kNuvIdxCheck]);
  }
}

}  // namespace
