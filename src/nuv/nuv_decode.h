// The NUV decoder: one received frame becomes one reply line, and with
// storing on its data go into the NUV DIM (rx page, passwords, interface
// status) and into the node data DIMs the user created for the sender
// (X_RX_<node> as U16, X_RX_<node>_D as STR).
//
// And the frame cutter the receive links use: complete frames are cut out of
// a byte stream, the unfinished rest is kept for the next read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/text.h"
#include "dim/dim_store.h"

// Decodes one frame ($FA .. $F5) for the NUV DIM named dimName (exact name,
// type NUV). Never throws: every outcome is a line, error lines begin
// "ERR: ". The line is normalised (str_normalizeSpaces). The frame is not
// changed.
void nuv_decodePacket(std::string& line, const std::string& dimName, const TopArrOfByte& frame, bool store);
// The same on raw bytes.
void nuv_decodePacket(std::string& line, const std::string& dimName, const uint8_t* frame, size_t len, bool store);
// The same for a NUV DIM already in hand (the receive links hold theirs).
void nuv_decodeFrame(std::string& line, TdimNuv& dim, const uint8_t* frame, size_t len, bool store);

// ------------------------------------------------------------ the cutter

// What the cutter hands on: a frame (from a start byte whose length byte
// points at a stop byte) or the noise that stood in front of one.
enum class TnuvPiece : uint8_t { Frame, Noise };
using TnuvPieceFn = std::function<void(TnuvPiece kind, const uint8_t* bytes, size_t len)>;

// Running counts of one receive side (never reset by the cutter).
struct TnuvCutCounts {
  uint64_t frames = 0;      // frames cut
  uint64_t noiseRuns = 0;   // noise pieces handed on (each one error)
  uint64_t noiseBytes = 0;  // bytes in them
  uint64_t overflows = 0;   // tails thrown away for being too long
  uint64_t lostBytes = 0;   // bytes thrown away with them
};

// Longest tail kept between reads; a longer one is thrown away.
constexpr size_t kNuvMaxTail = 50;

// Cuts data (appended to tail) into pieces, in stream order. A stop byte
// $F5 ends a frame when a start byte $FA at most 127 bytes before it (and at
// least 6) has a length byte below $80 that points at it: followed by a start
// byte or the end of the read, the frame from the first such start whose
// frame holds together (passes the decoder's structure checks), else from
// the nearest; followed by anything else, only a frame that holds together,
// so that a frame followed by noise is still cut. Either way the frame is
// cut only when it stands inside no longer frame, one whose length byte (in
// front of it) reaches past it to a stop byte where a frame is cut, or to a
// byte not yet read while that frame may still hold together and fits the
// tail: a reply whose payload happens to hold whole frames stays one reply,
// however the reads split it. Such a frame waits in the tail until the
// longer frame is complete or shown to be noise (then it is cut), or until
// the line goes quiet (nuv_cutQuiet). The bytes since the previous cut in
// front of a frame are handed on first as noise (the decoder reports them
// as an error line). What follows the last cut becomes the new tail. A tail
// longer than kNuvMaxTail is thrown away, except the bytes from the first
// start byte among its last kNuvMaxTail bytes (an unfinished frame), and the
// function returns true: the caller writes the link's message. Nothing read
// (len 0) changes nothing.
bool nuv_cutFrames(TopArrOfByte& tail, const uint8_t* data, size_t len, const TnuvPieceFn& onPiece,
                   TnuvCutCounts* counts = nullptr);
// The line has gone quiet: the tail is cut as if no byte were to follow it,
// so the frames it holds back for a longer frame around them that has not
// completed are cut now (with the noise in front of them). The rest stays
// the tail. Returns true, as nuv_cutFrames, when an over-long tail was
// thrown away.
bool nuv_cutQuiet(TopArrOfByte& tail, const TnuvPieceFn& onPiece, TnuvCutCounts* counts = nullptr);
// Whether the tail holds a frame back for a longer frame around it that may
// still complete (what nuv_cutQuiet would cut).
bool nuv_tailHolds(const TopArrOfByte& tail);
