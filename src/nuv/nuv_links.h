// The NUV links: a NUV DIM's transmit and receive functions on a serial line
// (kinds NUV232 and NUVUSB) and on UDP (kind NUVUDP).
//
// The transmit links take one command line, strip and apply its option
// words, encode it into a frame and write it; the receive links read what has
// arrived, cut complete frames out of the stream (the unfinished rest stays in
// the caller's tail), decode each one with storing on and hand back one line
// and one hex text per piece. Problems are noted in the side's outMsg.
//
// The DIM's `crc`, `phase` and `txOk` (ifStat) are read and written under the
// DIM's dataMutex, as the encoder and decoder on the other thread do.
#pragma once
#include <cstdint>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"

// What the option words of one transmit line asked for.
struct TnuvLineOptions {
  int crc = -1;        // -1: not given, else 0 or 1 (kept for later lines)
  int phase = -1;      // -1: not given, else 0 or 1 (kept for later lines)
  bool purge = false;  // serial link: purge the port before this frame
};

// Upper-cases line and takes its option words out (whole words only, every
// occurrence of the first member of each pair found): CRC=0 / CRC=1,
// NOPHASE / NOPH, PHASE / PH and PURGE / PG (a purge is asked for only on
// the serial link; on UDP the words are dropped). The rest of the line keeps
// its words in order, joined by single blanks.
//
// CRC=x, NOPHASE (phase 0) and PHASE (phase 1) stay in force for later
// lines: the links write them into the DIM. NOPHASE is taken before PHASE,
// so PHASE in the same line wins.
TnuvLineOptions nuv_takeLineOptions(std::string& line, bool serial);

// Serial transmit: true when the frame was written (at least one byte).
bool nuv_serialTx(TdimH& dim, const std::string& line);
// UDP transmit: always true; a failure replaces line by its name
// ("ERR_transmit", "ERR_send", "ERR_sending", "ERR_parameters").
bool nuv_udpTx(TdimH& dim, std::string& line);
// Serial receive: reads what waits (without waiting for it) and cuts frames.
// True when at least one line was produced.
bool nuv_serialRx(TdimH& dim, TopArrOfByte& tail, TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines);
// UDP receive: waits up to 1 s for a datagram from an allowed sender and cuts
// it. lastRxMs is the monotonic time of the last readable datagram; after 15 s
// without one, every call adds "ERR_timeout" to lines and returns false.
bool nuv_udpRx(TdimH& dim, TopArrOfByte& tail, TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines,
               int64_t& lastRxMs);

// Cuts bytes (appended to tail) into pieces and decodes each into lines and
// hexLines; an over-long tail is thrown away with the link's message
// (serial or UDP wording). True when at least one piece was decoded.
bool nuv_cutAndDecode(TdimH& dim, bool serial, TopArrOfByte& tail, const uint8_t* data, size_t len,
                      TopArrOfAnsiString& lines, TopArrOfAnsiString& hexLines);

// The line has gone quiet: the frames the tail holds back for a longer frame
// around them are cut and decoded as nuv_cutAndDecode does (nuv_cutQuiet).
// True when at least one piece was decoded.
bool nuv_cutHeld(TdimH& dim, bool serial, TopArrOfByte& tail, TopArrOfAnsiString& lines,
                 TopArrOfAnsiString& hexLines);
// The read gap of the DIM's receive side: how long its line must be quiet
// before a frame held back for a longer frame around it is cut (the side's
// sleep time, at least 50 ms). The receive rows look again by then.
int64_t nuv_readGapMs(TdimH& dim);

// Fills in the NUV232 and NUVUDP rows of the link table (NUVUSB is an alias
// of NUV232).
void nuv_registerLinks();
