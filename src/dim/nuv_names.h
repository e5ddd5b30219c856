// Name tables of the device network (index = the number named).
#pragma once
#include "common/text.h"

// Six event names; an event code n prints as entry n, so code 3 prints as CHG.
inline const TopArrOfAnsiString nuvEventNames = {"RX", "STS", "PREV", "CHG", "UP", "DN"};
// Sixteen names for node addresses 0 to 15: D0 and D8 at 0 and 8, A1..A7 at 1..7 and B1..B7 at
// 9..15.
inline const TopArrOfAnsiString nuvAddrNodeNames = {"D0", "A1", "A2", "A3", "A4", "A5", "A6", "A7",
                                                    "D8", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
// Holds the same sixteen entries, in the same order, as nuvAddrNodeNames.
inline const TopArrOfAnsiString nuvNodeNames = {"D0", "A1", "A2", "A3", "A4", "A5", "A6", "A7",
                                                "D8", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
// Eighteen data item names, looked up by data code.
inline const TopArrOfAnsiString nuvDataNames = {"IO",  "IO1", "IO2", "IO3", "SWP",   "SW1",   "SW2",  "SW4", "SWN",
                                                "SWX", "K1",  "K2",  "K3",  "ANYIO", "ANYSW", "ANYK", "M1",  "M2"};
inline const TopArrOfAnsiString nuvPwdNames = {"ADMPWD", "IO1PWD", "IO2PWD", "IO3PWD"};
// Holds only the fourteen A and B nodes, without D0 and D8, so here A1 sits at 0 and B1 at 7
// rather than at their node numbers 1 and 9.
inline const TopArrOfAnsiString nuvDeviceNodes = {"A1", "A2", "A3", "A4", "A5", "A6", "A7",
                                                  "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
// Like nuvNodeNames, except that ANYA and ANYB take positions 0 and 8 where D0 and D8 stand there.
inline const TopArrOfAnsiString nuvPrgNodeNames = {"ANYA", "A1", "A2", "A3", "A4", "A5", "A6", "A7",
                                                   "ANYB", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
inline const TopArrOfAnsiString nuvKeyNames = {"K1", "K2", "K3"};
// Indices 0 to 6 run from Sunday to Saturday; index 7 is DAILY.
inline const TopArrOfAnsiString nuvDayNames = {"SUNDAY",   "MONDAY", "TUESDAY",  "WEDNESDAY",
                                               "THURSDAY", "FRIDAY", "SATURDAY", "DAILY"};
// An index reads as a bit set: bit 0 adds 1, bit 1 adds 2 and bit 2 adds 3 to the name. For
// example 5 = bits 0 and 2 gives O31, and 0 gives plain O.
inline const TopArrOfAnsiString nuvOutSetNames = {"O", "O1", "O2", "O21", "O3", "O31", "O32", "O321"};
// The two source tables differ only at index 3 (T1 or T2) and at 5..8 (C1..C4 or C5..C8).
inline const TopArrOfAnsiString nuvCmd14SrcNames = {"ON", "K1",  "K2",  "T1", "K3",  "C1",   "C2",    "C3",
                                                    "C4", "IO1", "IO2", "M2", "IO3", "ANYK", "ANYIO", "M1"};
inline const TopArrOfAnsiString nuvCmd58SrcNames = {"ON", "K1",  "K2",  "T2", "K3",  "C5",   "C6",    "C7",
                                                    "C8", "IO1", "IO2", "M2", "IO3", "ANYK", "ANYIO", "M1"};
inline const TopArrOfAnsiString nuvLogicOpNames = {"NOP", "AND", "OR", "XOR"};
// Codes 0, 14 and 15 all print as INITALLPRG.
inline const TopArrOfAnsiString nuvPrgActionNames = {"INITALLPRG", "GET_SW",  "PUT_SW", "PUT_IO",
                                                     "GET_IO",     "RESET",   "SET",    "WRITE",
                                                     "SYNC",       "INITPRG", "M2ON",   "M2OFF",
                                                     "M1ON",       "M1OFF",   "INITALLPRG", "INITALLPRG"};
// Speed codes 0..3 as the SPEEDSTR item shows them, and in status texts.
inline const TopArrOfAnsiString nuvSpeedNames = {"9600", "19200", "57600", "115200"};
