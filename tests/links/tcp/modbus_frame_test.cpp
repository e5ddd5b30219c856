// Modbus TCP frames: requests, reply checks and the holding-register server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/tcp/modbus_frame.h"

namespace {

// Truncates each int to its low 8 bits, so literals such as 0xFF or 255 land as single bytes in
// the expected frames.
TopArrOfByte B(std::initializer_list<int> v) {
  TopArrOfByte b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Every request gets transaction 0x1234, so encoded frames start 0x12 0x34. The unit defaults to
// 1, which the PDU loop checks in byte 6 of each accepted frame.
TmbRequest req(int fc, int64_t adr, int64_t cnt, TopArrOfAnsiString values = {}, int64_t unit = 1) {
  TmbRequest r;
  r.transaction = 0x1234;
  r.unit = unit;
  r.function = fc;
  r.address = adr;
  r.quantity = cnt;
  r.values = std::move(values);
  return r;
}

// The PDU of a request: function code onwards.
TopArrOfByte pdu(const TopArrOfByte& f) { return f.size() > 7 ? TopArrOfByte(f.begin() + 7, f.end()) : f; }

}  // namespace

// The 6 is the length field: unit, function and two big-endian 16-bit words (address 4, quantity
// 10) follow it, 1 + 1 + 2 + 2 bytes.
TEST(ModbusFrame, ReadRequestHasTheTwelveBytes) {
  std::string err;
  const TopArrOfByte f = mb_encodeRequest(req(3, 4, 10), err);
  EXPECT_EQ(f, B({0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 4, 0, 10})) << err;
}

// An empty expected PDU means the encoder must return no frame and set an error. For a single
// coil, ON or 1 goes out as 0xFF 0x00 and other integers as their 16 bits ($1234 as 0x12 0x34). A
// coil bitmap takes CNT / 8 rounded up bytes: 10 coils take 2, so {"85"} is one short and
// {"85","3","0"} one over. 2041 coils or 128 registers would need 256 bytes, more than the
// one-byte count holds.
TEST(ModbusFrame, RequestPdusAndRefusals) {
  struct Case {
    const char* what;
    TmbRequest r;
    TopArrOfByte pdu;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"coil ON", req(5, 0, 0, {"ON"}), B({5, 0, 0, 0xFF, 0})},
      {"coil OFF", req(5, 0, 0, {"OFF"}), B({5, 0, 0, 0, 0})},
      {"coil 1", req(5, 7, 0, {"1"}), B({5, 0, 7, 0xFF, 0})},
      {"coil 0", req(5, 7, 0, {"0"}), B({5, 0, 7, 0, 0})},
      {"coil other integer", req(5, 7, 0, {"$1234"}), B({5, 0, 7, 0x12, 0x34})},
      {"single register", req(6, 2, 0, {"-2"}), B({6, 0, 2, 0xFF, 0xFE})},
      // Coils: the values are the bitmap's bytes, CNT / 8 rounded up of them.
      {"10 coils: 2 bytes of bits", req(15, 40, 10, {"85", "3"}), B({15, 0, 40, 0, 10, 2, 0x55, 0x03})},
      {"3 coils: 1 byte", req(15, 19, 3, {"5"}), B({15, 0, 19, 0, 3, 1, 0x05})},
      {"8 coils, all on", req(15, 0, 8, {"255"}), B({15, 0, 0, 0, 8, 1, 0xFF})},
      {"9 coils: 2 bytes", req(15, 0, 9, {"$FF", "1"}), B({15, 0, 0, 0, 9, 2, 0xFF, 0x01})},
      {"coils: ON is no byte", req(15, 19, 3, {"ON"}), TopArrOfByte{}},
      {"coils: one value a coil", req(15, 0, 10, {"1", "0", "1", "1", "0", "0", "0", "0", "1", "1"}), {}},
      {"coils: fewer values than bytes", req(15, 40, 10, {"85"}), {}},
      {"coils: more values than bytes", req(15, 40, 10, {"85", "3", "0"}), {}},
      {"coils: 256 is no byte", req(15, 0, 8, {"256"}), {}},
      {"coils: -1 is no byte", req(15, 0, 8, {"-1"}), {}},
      {"coils: more than a byte count holds", req(15, 0, 2041, TopArrOfAnsiString(256, "1")), {}},
      {"registers", req(16, 1, 2, {"10", "65535"}), B({16, 0, 1, 0, 2, 4, 0, 10, 0xFF, 0xFF})},
      {"read inputs", req(2, 0, 16), B({2, 0, 0, 0, 16})},
      {"unknown function", req(7, 0, 1), {}},
      {"function 0", req(0, 0, 1), {}},
      {"two values for a coil", req(5, 0, 0, {"1", "0"}), {}},
      {"no value for a register", req(6, 0, 0, {}), {}},
      {"value not an integer", req(16, 0, 1, {"1.5"}), {}},
      {"value beyond 16 bits", req(6, 0, 0, {"65536"}), {}},
      {"address beyond 16 bits", req(3, 65536, 1), {}},
      {"more registers than a byte count holds", req(16, 0, 128, TopArrOfAnsiString(128, "1")), {}},
  };
  for (const auto& c : cases) {
    std::string err;
    const TopArrOfByte f = mb_encodeRequest(c.r, err);
    if (c.pdu.empty()) {
      EXPECT_TRUE(f.empty()) << c.what;
      EXPECT_FALSE(err.empty()) << c.what;
      continue;
    }
    // ASSERT rather than EXPECT stops the test before f[4] to f[6] are read from a frame too short
    // to hold them. 8 bytes is the 7-byte header plus the function code.
    ASSERT_GE(f.size(), 8u) << c.what << ": " << err;
    EXPECT_EQ(pdu(f), c.pdu) << c.what;
    // The length field counts every byte after itself: for the twelve-byte read above, 12 - 6 = 6.
    EXPECT_EQ(size_t{f[4]} * 256 + f[5], f.size() - 6) << c.what;
    EXPECT_EQ(f[6], 1) << c.what;
  }
}

// Units 1 to 247 pass through unchanged. 0, 248, negatives and larger values are all written as
// 255 rather than refused.
TEST(ModbusFrame, UnitIdentifierOutsideItsRangeBecomes255) {
  for (int64_t unit : {0, 248, -1, 1000}) {
    std::string err;
    EXPECT_EQ(mb_encodeRequest(req(3, 0, 1, {}, unit), err).at(6), 255) << unit;
  }
  std::string err;
  EXPECT_EQ(mb_encodeRequest(req(3, 0, 1, {}, 247), err).at(6), 247);
}

// cntAfter and valuesAfter describe the request after mb_applyQuantity. A quantity of 0 takes the
// number of values (0 becomes 3). A quantity below the value count is refused, and both are left
// as they were. A single write (function 6) keeps only its first value. A read with no values
// keeps its quantity.
TEST(ModbusFrame, QuantityRules) {
  struct Case {
    int fc;
    int64_t cnt;
    size_t values;
    bool ok;
    int64_t cntAfter;
    size_t valuesAfter;
  };
  const std::vector<Case> cases = {
      {16, 0, 3, true, 3, 3},   // no quantity: the number of values
      {16, 3, 3, true, 3, 3},
      {16, 2, 3, false, 2, 3},  // values would be lost: refused
      {15, 2, 5, false, 2, 5},
      {6, 1, 2, true, 1, 1},    // single writes keep the first value
      {3, 10, 0, true, 10, 0},
  };
  for (const auto& c : cases) {
    TmbRequest r = req(c.fc, 0, c.cnt, TopArrOfAnsiString(c.values, "1"));
    std::string err;
    EXPECT_EQ(mb_applyQuantity(r, err), c.ok) << c.fc << " " << c.cnt;
    EXPECT_EQ(r.quantity, c.cntAfter) << c.fc << " " << c.cnt;
    EXPECT_EQ(r.values.size(), c.valuesAfter) << c.fc << " " << c.cnt;
  }
}

// Short and long names match without regard to case ("rhr" is 3). Plain and $-prefixed numbers are
// read as codes ("$10" is 16). An unknown word, the empty string and 300 give -1.
TEST(ModbusFrame, FunctionNames) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"RC", 1}, {"RO", 1}, {"READ_COIL", 1}, {"RI", 2}, {"READ_INPUT", 2}, {"READ_HOLDING_REGISTER", 3},
      {"RH", 3}, {"rhr", 3}, {"READ_INPUT_REGISTER", 4}, {"RIR", 4}, {"WC", 5}, {"WRITE_COIL", 5},
      {"WR", 6}, {"WRITE_REGISTER", 6}, {"WCS", 15}, {"WRITE_COILS", 15}, {"WRS", 16},
      {"WRITE_REGISTERS", 16}, {"16", 16}, {"$10", 16}, {"RX", -1}, {"", -1}, {"300", -1}};
  for (const auto& [w, code] : cases) EXPECT_EQ(mb_functionCode(w), code) << w;
}

// Each bad reply differs from a good one in one place, so the fault returned shows which check
// caught it. For example, an exception code 0x83 is reported as a function code error, not as a
// wrong function.
TEST(ModbusFrame, ReplyChecksInTheirOrder) {
  std::string err;
  // The error text is not looked at; both requests are ones the tests above accept.
  const TopArrOfByte read = mb_encodeRequest(req(3, 4, 2), err);
  const TopArrOfByte coils = mb_encodeRequest(req(1, 0, 10), err);
  struct Case {
    const char* what;
    const TopArrOfByte* request;
    TopArrOfByte reply;
    bool withData;
    std::string fault;
    TopArrOfAnsiString values;
  };
  // Register data is read unsigned (0xFF 0xFE is 65534), and coil replies give their bitmap bytes
  // (0x0D 0x03 as 13 and 3). With withData false only the header is checked, so a length field of
  // 99 passes. The byte-count cases declare 4 bytes where 2 follow, 2 bytes where 2 registers need
  // 4, and 1 byte where 10 coils need 2.
  const std::vector<Case> cases = {
      {"good registers", &read, B({0x12, 0x34, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0xFF, 0xFE}), true, "", {"1", "65534"}},
      {"good coils", &coils, B({0x12, 0x34, 0, 0, 0, 5, 1, 1, 2, 0x0D, 0x03}), true, "", {"13", "3"}},
      {"short", &read, B({0x12, 0x34, 0, 0, 0, 7, 1}), true, "reply data minimum length error ", {}},
      {"other transaction", &read, B({0x12, 0x35, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2}), true,
       "transaction identifier error ", {}},
      {"other protocol", &read, B({0x12, 0x34, 0, 1, 0, 7, 1, 3, 4, 0, 1, 0, 2}), true, "protocol identifier error ", {}},
      {"other unit", &read, B({0x12, 0x34, 0, 0, 0, 7, 2, 3, 4, 0, 1, 0, 2}), true, "wrong unit identifier ", {}},
      {"exception", &read, B({0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 2}), true, "function code error ", {}},
      {"other function", &read, B({0x12, 0x34, 0, 0, 0, 7, 1, 4, 4, 0, 1, 0, 2}), true, "wrong function code ", {}},
      {"no destination: header only", &read, B({0x12, 0x34, 0, 0, 0, 99, 1, 3}), false, "", {}},
      {"length field wrong", &read, B({0x12, 0x34, 0, 0, 0, 8, 1, 3, 4, 0, 1, 0, 2}), true, "reply data length error ", {}},
      {"byte count beyond the data", &read, B({0x12, 0x34, 0, 0, 0, 5, 1, 3, 4, 0, 1}), true,
       "reply function data length error ", {}},
      {"byte count not the quantity", &read, B({0x12, 0x34, 0, 0, 0, 5, 1, 3, 2, 0, 1}), true,
       "reply number of item error ", {}},
      {"coil byte count not the quantity", &coils, B({0x12, 0x34, 0, 0, 0, 4, 1, 1, 1, 0x0D}), true,
       "reply number of item error ", {}},
  };
  for (const auto& c : cases) {
    // Seeded with "stale" so the check must overwrite it: a fault leaves values empty, and success
    // holds exactly the decoded ones.
    TopArrOfAnsiString values{"stale"};
    EXPECT_EQ(mb_checkReply(*c.request, c.reply, c.withData, values), c.fault) << c.what;
    if (c.fault.empty()) EXPECT_EQ(values, c.values) << c.what;
    else EXPECT_TRUE(values.empty()) << c.what;
  }
}

// The last HR_ADR word wins, and names are upper-cased ("d1" becomes D1). An empty name, a count
// of 0, a negative or non-numeric start, or a missing ":count" makes the mapping invalid.
TEST(ModbusFrame, MappingWords) {
  struct Case {
    TopArrOfAnsiString params;
    bool valid;
    std::string dim;
    int64_t start, count;
  };
  const std::vector<Case> cases = {
      {{"MBTCP", "ANY", "502", "HR_ADR=D1.100:10"}, true, "D1", 100, 10},
      {{"MBTCP", "ANY", "502", "hr_adr=d1.0:1"}, true, "D1", 0, 1},
      {{"MBTCP", "ANY", "502", "HR_ADR=A.0:5", "HR_ADR=B.2:3"}, true, "B", 2, 3},  // the last counts
      {{"MBTCP", "ANY", "502"}, false, "", 0, 0},
      {{"MBTCP", "ANY", "502", "HR_ADR=.0:5"}, false, "", 0, 0},
      {{"MBTCP", "ANY", "502", "HR_ADR=D1.0:0"}, false, "", 0, 0},
      {{"MBTCP", "ANY", "502", "HR_ADR=D1.-1:4"}, false, "", 0, 0},
      {{"MBTCP", "ANY", "502", "HR_ADR=D1.x:4"}, false, "", 0, 0},
      {{"MBTCP", "ANY", "502", "HR_ADR=D1.4"}, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    const TmbMapping m = mb_parseMapping(c.params);
    EXPECT_EQ(m.valid, c.valid) << str_join(c.params, " ");
    if (!c.valid) continue;
    EXPECT_EQ(m.dim, c.dim);
    EXPECT_EQ(m.start, c.start);
    EXPECT_EQ(m.count, c.count);
  }
}

// With HR_ADR=D1.100:10, register r maps to element D1.(100 + r) for r from 0 to 9. The reader
// records the DIMOP line the server asks for and answers "1 2 3 4 " whatever was asked.
TEST(ModbusFrame, ServerAnswers) {
  const TmbMapping map = mb_parseMapping({"MBTCP", "ANY", "502", "HR_ADR=D1.100:10"});
  std::vector<std::string> asked;
  std::string values = "1 2 3 4 ";
  auto read = [&](const std::string& line) {
    asked.push_back(line);
    return values;
  };
  struct Case {
    const char* what;
    TopArrOfByte request;
    TopArrOfByte reply;  // empty: no reply
    std::string asked;   // the DIM read it made, if any
    std::string text;    // the DIMOP line of a write
  };
  // A request running past register 9, or asking for 0 registers, gets exception 2 (function |
  // 0x80). An address starting past the mapping, a length field disagreeing with the bytes, or a
  // frame too short gets no reply at all. Functions 1, 4 and 15 get exception 1. A served write
  // echoes unit 7, address and quantity, and returns the values (0xFFFF as 65535) as a DIMOP line
  // instead of calling the reader.
  const std::vector<Case> cases = {
      {"registers 6 to 9 read D1.106..109", B({0, 9, 0, 0, 0, 6, 1, 3, 0, 6, 0, 4}),
       B({0, 9, 0, 0, 0, 11, 1, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4}), "DIMOP FL=e DST=D1.106 I=4 OP= DST", ""},
      {"registers 8 to 11 leave the mapping", B({0, 9, 0, 0, 0, 6, 1, 3, 0, 8, 0, 4}),
       B({0, 9, 0, 0, 0, 3, 1, 0x83, 2}), "", ""},
      {"quantity 0", B({0, 9, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0}), B({0, 9, 0, 0, 0, 3, 1, 0x83, 2}), "", ""},
      {"address beyond the mapping: no reply", B({0, 9, 0, 0, 0, 6, 1, 3, 0, 10, 0, 1}), {}, "", ""},
      {"input registers: exception 1", B({0, 9, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1}), B({0, 9, 0, 0, 0, 3, 1, 0x84, 1}), "",
       ""},
      {"coils: exception 1", B({0, 9, 0, 0, 0, 6, 1, 1, 0, 0, 0, 1}), B({0, 9, 0, 0, 0, 3, 1, 0x81, 1}), "", ""},
      {"length field disagrees: no reply", B({0, 9, 0, 0, 0, 7, 1, 3, 0, 0, 0, 1}), {}, "", ""},
      {"too short: no reply", B({0, 9, 0, 0, 0, 3, 1, 3, 0}), {}, "", ""},
      {"write two registers at 2", B({0, 9, 0, 0, 0, 11, 7, 16, 0, 2, 0, 2, 4, 0, 10, 0xFF, 0xFF}),
       B({0, 9, 0, 0, 0, 6, 7, 16, 0, 2, 0, 2}), "",
       "DIMOP FL=e DST=D1.102 I=2 SRCSTART= 10 65535 =SRCEND OP=COPY SRC"},
      {"write beyond the mapping", B({0, 9, 0, 0, 0, 11, 1, 16, 0, 9, 0, 2, 4, 0, 1, 0, 2}),
       B({0, 9, 0, 0, 0, 3, 1, 0x90, 2}), "", ""},
      {"write with a wrong byte count", B({0, 9, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 3, 0, 1, 0, 2}),
       B({0, 9, 0, 0, 0, 3, 1, 0x90, 1}), "", ""},
      {"write coils, as the client builds it: exception 1", B({0, 9, 0, 0, 0, 9, 1, 15, 0, 2, 0, 10, 2, 0x55, 3}),
       B({0, 9, 0, 0, 0, 3, 1, 0x8F, 1}), "", ""},
  };
  for (const auto& c : cases) {
    asked.clear();
    TopArrOfByte frame = c.request;
    std::string text = "stale";
    // The frame is replaced by the reply in place, or emptied when there is none. text starts as
    // "stale" so each case proves it is overwritten.
    const bool r = mb_serveFrame(map, frame, text, read);
    EXPECT_EQ(r, !c.reply.empty()) << c.what;
    EXPECT_EQ(frame, c.reply) << c.what;
    // Only the first read line is compared, empty when the server asked none.
    EXPECT_EQ(asked.empty() ? std::string() : asked[0], c.asked) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// Each of these results makes the server answer with exception 2 and return true, rather than stay
// silent.
TEST(ModbusFrame, ServerReadsThatCannotBeAnsweredGetException2) {
  const TmbMapping map = mb_parseMapping({"MBTCP", "ANY", "502", "HR_ADR=D1.0:10"});
  const TopArrOfByte request = B({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2});
  const TopArrOfByte ex2 = B({0, 1, 0, 0, 0, 3, 1, 0x83, 2});
  // No result (background process not running), too few values (the DIM
  // ends inside the mapping), a value that is not an integer.
  for (const std::string result : {"", "5 ", "1 x ", "1.5 2 "}) {
    TopArrOfByte frame = request;
    std::string text;
    // The lambda captures this iteration's result by reference; it is called within the same
    // iteration.
    EXPECT_TRUE(mb_serveFrame(map, frame, text, [&](const std::string&) { return result; })) << result;
    EXPECT_EQ(frame, ex2) << result;
  }
  // Signed values go out as their 16 bits.
  TopArrOfByte frame = request;
  std::string text;
  // -1 and 32767 go out as 0xFF 0xFF and 0x7F 0xFF, their two's-complement 16 bits.
  mb_serveFrame(map, frame, text, [](const std::string&) { return "-1 32767 "; });
  EXPECT_EQ(frame, B({0, 1, 0, 0, 0, 7, 1, 3, 4, 0xFF, 0xFF, 0x7F, 0xFF}));
  // Without a mapping nothing is answered.
  frame = request;
  // With a default TmbMapping and nullptr as reader, the call returns false and empties the frame.
  EXPECT_FALSE(mb_serveFrame(TmbMapping{}, frame, text, nullptr));
  EXPECT_TRUE(frame.empty());
}
