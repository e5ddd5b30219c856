// Modbus TCP frames: the client's requests and reply checks and the
// holding-register server's answers. All multi-byte numbers are big-endian;
// the header is transaction identifier (2), protocol identifier (2, 0),
// length (2, the bytes after it), unit identifier (1), then the function
// code and its data. These functions hold no state and touch no socket or
// DIM: what a frame needs from a DIM comes through the callers' callbacks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"

// Exception codes the server answers with.
constexpr uint8_t kMbExFunction = 1;  // function not served, or a malformed request
constexpr uint8_t kMbExAddress = 2;   // address range or value error

// The function code of a word (a number, or a name such as RHR or
// WRITE_COILS); -1 when the word is neither.
int mb_functionCode(const std::string& word);

// The parts of a request as a command line gives them.
struct TmbRequest {
  uint16_t transaction = 1;
  int64_t unit = 0;              // 1..247 is used as it is, anything else becomes 255
  int function = 0;              // 1, 2, 3, 4, 5, 6, 15 or 16
  int64_t address = 0;
  int64_t quantity = 0;
  TopArrOfAnsiString values;     // the value words, after the quantity rules
};

// The request frame, or empty (with the reason in error) when the parts do
// not make a well-formed request: an unknown function code, an address or
// quantity outside 0..65535, a value that is not an integer or does not fit
// 16 bits, not exactly one value for codes 5 and 6, a value count that is not
// the quantity for code 16, or a quantity whose byte count does not fit its
// byte. Code 15 takes the coil bitmap's bytes as its values (coil ADR in the
// low bit of the first): as many values as the byte count (CNT / 8 rounded
// up), each 0..255.
TopArrOfByte mb_encodeRequest(const TmbRequest& r, std::string& error);

// The quantity rules of a command line: a quantity of 0 with values becomes
// the number of values; a quantity above 0 and below the number of values
// cuts the values (reads and single writes) or is refused (false; codes 15
// and 16, whose values would be lost).
bool mb_applyQuantity(TmbRequest& r, std::string& error);

// Checks a reply against its request, in this order: length at least 8,
// transaction, protocol and unit identifiers, the exception bit and the
// function code; with withData also the length field and, for codes 1 to 4,
// the byte count. "" when it passes, else the message (each ends in a
// blank). For codes 1 to 4 values gets one decimal text per data byte (1, 2)
// or per register (3, 4).
std::string mb_checkReply(const TopArrOfByte& request, const TopArrOfByte& reply, bool withData,
                          TopArrOfAnsiString& values);

// The server's map of holding registers 0..count-1 onto elements start..
// start+count-1 of a DIM, from the last word "HR_ADR=DIM.start:count" (any
// case) of a receive parameter list.
struct TmbMapping {
  std::string dim;
  int64_t start = 0;
  int64_t count = 0;
  bool valid = false;
};
TmbMapping mb_parseMapping(const TopArrOfAnsiString& rxParams);

// The DIMOP lines the links move DIM values with: a display of n elements
// from dst on, and a copy of blank-separated values into them.
std::string mb_dimopReadLine(const std::string& dst, int64_t n);
std::string mb_dimopCopyLine(const std::string& dst, int64_t n, const std::string& values);

// Runs one DIM read ("DIMOP FL=e DST=... I=n OP= DST") and gives its result
// text (blank-separated values), or "" when it could not run.
using TmbReadFn = std::function<std::string(const std::string& dimopLine)>;

// Turns the request in frame into the reply (frame emptied when no reply is
// due, with result False): codes 3 (read) and 16 (write) are served,
// everything else gets exception 1, range and value errors exception 2. For
// a served write text gets the DIMOP line that copies the registers into
// the DIM. The reply's length field is set.
bool mb_serveFrame(const TmbMapping& map, TopArrOfByte& frame, std::string& text, const TmbReadFn& read);

// The length of the first whole frame in bytes (6 + its length field), or 0
// while fewer than 6 bytes are there.
size_t mb_frameLength(const std::string& bytes);
