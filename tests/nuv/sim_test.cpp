// The device simulator against the frame layout's worked examples, its
// request/reply pairs, block memory, interface counters and fault injection,
// and its pty and UDP transports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <random>

#include "nuv/sim/nuv_sim.h"
#include "support/e2e.h"

using namespace nuvsim;

namespace {

// Parses hex text such as "FA-06-8B" into bytes. A parse failure is recorded against the running
// test with the text, but the function still returns, so the caller's comparison goes on and fails
// too instead of the test stopping here.
Bytes H(const std::string& text) {
  Bytes b;
  EXPECT_TRUE(parseHex(text, b)) << text;
  return b;
}

// Hex text of one frame, so a failed EXPECT_EQ prints readable bytes rather than two raw vectors.
std::string X(const Bytes& b) { return hexText(b); }

// Joins several frames into one string, so a single comparison checks how many frames came, their
// order and their bytes; an empty list gives "".
std::string X(const std::vector<Bytes>& frames) {
  std::string s;
  // The separator goes in front of every frame except the first.
  for (auto& f : frames) s += (s.empty() ? "" : " | ") + hexText(f);
  return s;
}

// t0 is taken once, when the program starts, and at(ms) offsets from it. Tests pass these fixed
// times to the simulator instead of the wall clock, so timing is exact: at(65000) is 65 s after
// t0.
const Time t0 = Clock::now();
Time at(int ms) { return t0 + Ms(ms); }

// A request from the program to a node, as the frame rules build it.
Bytes req(uint8_t opcode, int node, const std::vector<uint8_t>& nib, int level = 0) {
  // The program sends as 0x00, and the node number goes into the high nibble of the receiver byte:
  // node 3 gives 0x30, node 10 gives 0xA0. Node values must fit in four bits, because the cast
  // keeps only the low byte.
  return makeFrame(opcode, 0x00, static_cast<uint8_t>(node << 4), nib, level);
}

// Splits each byte into its high nibble and then its low nibble, so {0xD0, 0x00, 0x07} becomes
// 13,0,0,0,0,7. The frame builder packs these back into the same bytes, which lets tests write
// byte-shaped payloads as nibble lists.
std::vector<uint8_t> bytesToNibbles(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> n;
  for (uint8_t b : bytes) {
    n.push_back(b >> 4);
    n.push_back(b & 0x0F);
  }
  return n;
}

// Speed 0 is the 9600 baud line, as the pacing test shows. The worked-example status frames below
// are checked against a network at this speed.
NetworkConfig slowConfig() {
  NetworkConfig c;
  c.speed = 0;
  return c;
}

}  // namespace

// ---- frame layout ------------------------------------------------------------

TEST(SimFrame, WorkedExamplesBuildByteForByte) {
  // One row per example: opcode, sender, receiver, payload nibbles, checksum level, and the exact
  // bytes expected.
  struct Case {
    uint8_t op, sender, receiver;
    std::vector<uint8_t> nib;
    int level;
    const char* bytes;
  } cases[] = {
      {0x80, 0x8F, 0x8F, {}, 0, "FA-07-04-80-00-8F-8F-F5"},           // PUTNUVDATA
      {0x81, 0x0F, 0x0F, {0, 0}, 0, "FA-08-06-81-01-0F-0F-00-F5"},    // SETNUVNODE_0
      {0x86, 0x00, 0x10, {5}, 0, "FA-08-05-86-02-00-10-50-F5"},       // SET A1 O13
      {0x86, 0x00, 0x10, {5}, 1, "FA-09-07-86-01-00-10-59-A0-F5"},    // at level 1, S $66
      {0x8A, 0x00, 0x10, {2}, 0, "FA-08-05-8A-09-00-10-20-F5"},       // PUT_INFO A1
      {0x8A, 0x00, 0x10, {2}, 1, "FA-09-07-8A-03-00-10-2C-60-F5"},    // at level 1, S $3A
      {0x04, 0x30, 0xA0, {}, 0, "FA-07-04-04-0D-30-A0-F5"},           // GET_IO from A3
      {0x04, 0x30, 0xA0, {}, 1, "FA-08-06-04-03-30-A0-2C-F5"},        // at level 1, sum $D4
      {0x01, 0x30, 0xF0, {0xC}, 0, "FA-08-05-01-01-30-F0-C0-F5"},     // GET_SW from A3
      {0x09, 0x10, 0x00, {0, 0xB}, 0, "FA-08-06-09-03-10-00-0B-F5"},  // GET_NODE A1 naming B3
  };
  for (auto& c : cases) {
    Bytes f = makeFrame(c.op, c.sender, c.receiver, c.nib, c.level);
    EXPECT_EQ(X(f), c.bytes);
    EXPECT_TRUE(frameWellFormed(f)) << c.bytes;
    // f[2] counts nibbles, four of them header, so f[2]-4 is the payload nibble count, rounded up
    // to whole bytes. For example, 7 nibbles give 8 + (3+1)/2 = 10 bytes, the length of the
    // level-1 SET example.
    EXPECT_EQ(f.size(), 8 + (f[2] - 4u + 1) / 2) << "length relation " << c.bytes;
    // At level 1, taking the checksum off must give back exactly the level-0 frame. This shows the
    // checksum only adds nibbles and adjusts header bytes.
    if (c.level == 1) {
      Bytes plain = f;
      ASSERT_TRUE(takeChecksum(plain)) << c.bytes;
      EXPECT_EQ(X(plain), X(makeFrame(c.op, c.sender, c.receiver, c.nib, 0)));
    }
  }
}

TEST(SimFrame, ChecksumRulesAndFailures) {
  // Bit 7 of the sender is left out of the sum: B1 ($90) adds $10.
  Bytes b1 = makeFrame(0x09, 0x90, 0x00, {0, 9});
  // Opcode 0x09, plus sender 0x90 counted as 0x10, plus 9 from the payload, gives 0x22. The cast
  // keeps the expectation in one byte, as frameSum returns.
  EXPECT_EQ(frameSum(b1), static_cast<uint8_t>(9 + 0x10 + 0x09));
  // An odd nibble count stays odd: the high checksum nibble fills the padding.
  Bytes odd = makeFrame(0x86, 0x00, 0x10, {5}, 1);
  // One payload nibble plus two checksum nibbles gives 7. At level 0 this frame is "…-50-F5", so
  // byte 7 becomes 0x59 with the first checksum nibble in the old padding.
  EXPECT_EQ(odd[2], 7);
  EXPECT_EQ(odd[7], 0x59);
  // No room for a checksum, or a wrong one, is refused and leaves the frame.
  Bytes empty = makeFrame(0x80, 0x8F, 0x8F, {});
  // A copy made before the call proves that the refused frame is left byte for byte as it was.
  Bytes keep = empty;
  EXPECT_FALSE(takeChecksum(empty));
  EXPECT_EQ(empty, keep);
  // The level-1 PUT_INFO example with one checksum nibble changed from 0x2C to 0x2D.
  Bytes bad = H("FA-09-07-8A-03-00-10-2D-60-F5");
  EXPECT_FALSE(takeChecksum(bad));
  // A frame sent without checksum is read as if its last nibbles were one.
  Bytes plain = H("FA-08-06-09-03-10-00-0B-F5");
  // The last nibbles 0 and B do not match the sum. This false result is what lets a device at
  // level 1 refuse a plain frame, as the SET_CRC test counts.
  EXPECT_FALSE(takeChecksum(plain));
}

TEST(SimFrame, InterfaceFramesAndNodeNames) {
  // Interface frames are seven bytes long. Byte 3 is 0x80 for status and 0xDD for keys, and byte 4
  // is the complement of byte 2: 0x8B^0xFF is 0x74, 0x55^0xFF is 0xAA.
  EXPECT_EQ(X(statusFrame(0x8B, 0x00)), "FA-06-8B-80-74-00-F5");
  EXPECT_EQ(X(keyFrame(0x55, 0x00)), "FA-06-55-DD-AA-00-F5");
  // Seven counters make a 15-byte frame with length 0x0E and type byte 0x85. The counters sit in
  // bytes 7 to 13, in order.
  Bytes e = errorCounterFrame({1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(e.size(), 15u);
  EXPECT_EQ(e[1], 0x0E);
  EXPECT_EQ(e[3], 0x85);
  EXPECT_EQ(e[4], 0x00);   // 1 xor 2 xor ... xor 7
  EXPECT_EQ(e[7], 1);
  EXPECT_EQ(e[13], 7);
  // Index 0 is D0, 1 to 7 are A1 to A7, 8 is D8 and 9 to 15 are B1 to B7. Both directions are
  // checked, so the names round-trip.
  const char* names[] = {"D0", "A1", "A2", "A3", "A4", "A5", "A6", "A7", "D8", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(nodeName(i), names[i]);
    EXPECT_EQ(nodeNumber(names[i]), i);
  }
  // Empty text, digits outside 1 to 7 under A or B, D with any digit other than 0 or 8, an unknown
  // letter, or extra characters all give -1.
  for (const char* bad : {"", "A0", "A8", "D1", "C1", "B", "A12"}) EXPECT_EQ(nodeNumber(bad), -1) << bad;
}

// ---- request/reply pairs -------------------------------------------------------

TEST(SimNetwork, AnswersTheWorkedExampleReplies) {
  Network net(slowConfig());
  // A3 is an input device. In its GET_IO reply the receiver byte holds bit 7 plus the inputs in
  // bits 4 to 6, so inputs 0x2 give 0xA0.
  Device& a3 = net.addDevice(3, Kind::Input);
  a3.inputs = 0x2;   // I2 on
  Device& a1 = net.addDevice(1, Kind::Output);
  a1.blocks[0] = {0xB};
  a3.switches = 0x3F;   // 1 2 4 N P X
  // Node 10 is B2. The third argument makes its replies carry a checksum, as the last case shows.
  Device& b2 = net.addDevice(10, Kind::Input, 1);
  b2.inputs = 0x2;
  struct Case {
    Bytes request;
    const char* reply;
  } cases[] = {
      {H("FA-07-04-80-00-8F-8F-F5"), "FA-06-8B-80-74-00-F5"},            // PUTNUVDATA: status
      {req(0x83, 3, {}), "FA-07-04-04-0D-30-A0-F5"},                     // PUT_IO A3: GET_IO IN I2on
      {req(0x82, 3, {}), "FA-08-05-01-01-30-F0-C0-F5"},                  // PUT_SW A3: GET_SW all on
      {req(0x8A, 1, {0}), "FA-08-06-09-03-10-00-0B-F5"},                 // PUT_NODE A1: naming B3
      {req(0x83, 10, {}, 1), "FA-08-06-04-0B-A0-A0-3C-F5"},             // level-1 device, S $C4
  };
  // Each request must yield exactly the one listed reply; an extra frame would show up in the
  // joined text.
  for (auto& c : cases) EXPECT_EQ(X(net.request(c.request, at(0))), c.reply) << X(c.request);
  // The level-1 reply is the GET_IO frame with its checksum.
  Bytes r = net.request(req(0x83, 10, {}, 1), at(0)).at(0);
  ASSERT_TRUE(takeChecksum(r));
  // The reply's sender 0xA0 is B2 and its receiver 0xA0 is the input byte for inputs 0x2.
  EXPECT_EQ(X(r), X(makeFrame(0x04, 0xA0, 0xA0, {})));
}

TEST(SimNetwork, OutputCommandsChangeTheDeviceAndAreEchoed) {
  // One row per command: opcode, nibble sent, state before (outputs, M1, M2), and state expected
  // after.
  struct Case {
    uint8_t op, nibble, outputs;
    bool m1, m2;
    uint8_t after;
    bool m1After, m2After;
  } cases[] = {
      {0x86, 0x5, 0, false, false, 0x5, false, false},   // SET O13
      {0x86, 0xD, 2, false, false, 0x7, false, false},   // SET O13P keeps O2
      {0x86, 0x8, 0, false, false, 0x0, true, false},    // SET M1
      {0x86, 0x0, 0, false, false, 0x0, false, true},    // SET M2
      {0x85, 0x2, 7, false, false, 0x2, false, false},   // RESET O13 ($20): O2 stays
      {0x85, 0x7, 1, true, true, 0x1, false, true},      // RESET M1
      {0x85, 0xF, 1, true, true, 0x1, true, false},      // RESET M2
      {0x87, 0xE, 1, false, false, 0x6, false, false},   // WRITE O110P
      {0x87, 0x1, 6, false, false, 0x1, false, false},   // WRITE O001
  };
  for (auto& c : cases) {
    Network net;
    Device& d = net.addDevice(4, Kind::Output);
    d.outputs = c.outputs;
    d.m1 = c.m1;
    d.m2 = c.m2;
    // Each case uses a fresh network, so no state carries over from one row to the next.
    auto replies = net.request(req(c.op, 4, {c.nibble}), at(0));
    ASSERT_EQ(replies.size(), 1u);
    // The echo uses the opcode's low nibble (0x86 becomes 0x06), the device as sender (0x40), the
    // program as receiver, and the same nibble.
    EXPECT_EQ(X(replies[0]), X(makeFrame(c.op & 0x0F, 0x40, 0x00, {c.nibble})));
    EXPECT_EQ(d.outputs, c.after) << int(c.op) << " " << int(c.nibble);
    EXPECT_EQ(d.m1, c.m1After);
    EXPECT_EQ(d.m2, c.m2After);
  }
  // A device's outputs come back in GET_IO.
  Network net;
  net.addDevice(4, Kind::Output).outputs = 0x5;
  // An output device reports its outputs in the receiver's high nibble with bit 7 clear: 0x5
  // becomes 0x50, where the input device A3 had 0xA0.
  EXPECT_EQ(X(net.request(req(0x83, 4, {}), at(0))), X(makeFrame(0x04, 0x40, 0x50, {})));
}

TEST(SimNetwork, SyncSetsEveryWatchAndPutWatchReadsItLater) {
  Network net;
  net.addDevice(1, Kind::Input);
  net.addDevice(9, Kind::Output);
  std::vector<uint8_t> t = {1, 8, 2, 3, 4, 5};   // 18:23:45
  // With a payload, SYNC's node argument is the weekday named in the comment, not an address. One
  // request sets the watch of every device: both device 1 and device 9 answer later.
  auto ack = net.request(req(0x88, 1 /* MONDAY */, t), at(0));
  EXPECT_EQ(X(ack), X(makeFrame(0x08, 0x00, 0x10, t)));
  // 65 s later; and across midnight the weekday moves on.
  EXPECT_EQ(X(net.request(req(0x88, 1, {}), at(65000))), X(makeFrame(0x08, 0x10, 0x10, {1, 8, 2, 4, 5, 0, 0})));
  net.request(req(0x88, 6, {2, 3, 5, 9, 5, 9}), at(70000));   // SATURDAY 23:59:59
  // 23:59:59 plus 2 s is 00:00:01. The receiver's high nibble, 1 after the MONDAY set, now reads
  // 0.
  EXPECT_EQ(X(net.request(req(0x88, 9, {}), at(72000))), X(makeFrame(0x08, 0x90, 0x00, {0, 0, 0, 0, 0, 1, 0})));
  // A level-1 SYNC is confirmed at level 1.
  auto ack1 = net.request(req(0x88, 2, t, 1), at(80000));
  ASSERT_EQ(ack1.size(), 1u);
  // The acknowledgement keeps the request's receiver byte 0x20 and carries a checksum.
  EXPECT_EQ(X(ack1[0]), X(makeFrame(0x08, 0x00, 0x20, t, 1)));
}

TEST(SimNetwork, ConfigurationModeNeedsTheAdministratorPassword) {
  Network net;
  Device& d = net.addDevice(11, Kind::Output);
  // Fifteen digits stored in slot 0. They match the nibbles in good, digit for digit.
  d.setPassword(0, "123456700000000");
  std::vector<uint8_t> good = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> wrong(15, 0);
  Bytes enter = req(0x8D, 11, good);
  // Fifteen nibbles round up to 8 bytes, and 8 + 8 = 16 by the length relation.
  EXPECT_EQ(enter.size(), 16u);   // 15 password nibbles: 16 bytes
  // A wrong password gets no reply at all and leaves configuration mode off.
  EXPECT_TRUE(net.request(req(0x8D, 11, wrong), at(0)).empty());
  // PUT 0x8D with no payload asks for the mode: receiver 0x00 means off, 0x80 means on.
  EXPECT_EQ(X(net.request(req(0x8D, 11, {}), at(0))), X(makeFrame(0x0E, 0xB0, 0x00, {})));   // Off CRC0
  // The confirmation carries 15 zero nibbles, not the password that was sent.
  EXPECT_EQ(X(net.request(enter, at(0))), X(makeFrame(0x0D, 0xB0, 0x00, wrong)));
  EXPECT_TRUE(d.confMode);
  EXPECT_EQ(X(net.request(req(0x8D, 11, {}), at(0))), X(makeFrame(0x0E, 0xB0, 0x80, {})));   // On CRC0
  // Leaving with 0x8F also needs the password and is echoed with zeros in the same way.
  EXPECT_EQ(X(net.request(req(0x8F, 11, good), at(0))), X(makeFrame(0x0F, 0xB0, 0x00, wrong)));
  EXPECT_FALSE(d.confMode);
}

// ---- block memory ------------------------------------------------------------------

TEST(SimBlocks, ReplyLengthsByBlockAndKind) {
  struct Case {
    Kind kind;
    int block, n;   // nibble count of the GET reply, 0: no reply
  } cases[] = {
      {Kind::Output, 0, 6},  {Kind::Output, 1, 47}, {Kind::Output, 2, 47}, {Kind::Output, 3, 7},
      {Kind::Output, 4, 20}, {Kind::Output, 7, 20}, {Kind::Output, 8, 7},  {Kind::Output, 9, 7},
      {Kind::Output, 12, 6}, {Kind::Output, 13, 7}, {Kind::Output, 15, 7}, {Kind::Input, 1, 37},
      {Kind::Input, 3, 37},  {Kind::Input, 9, 17},  {Kind::Input, 10, 21}, {Kind::Input, 11, 21},
      {Kind::Input, 12, 37}, {Kind::Input, 13, 7},  {Kind::Input, 14, 0},  {Kind::IO, 5, 13},
      {Kind::IO, 6, 9},      {Kind::IO, 1, 0},      {Kind::IO, 4, 20},     {Kind::IO, 2, 47},
  };
  for (auto& c : cases) {
    Network net;
    net.addDevice(5, c.kind);
    // The GET request carries the block number as its only nibble.
    auto r = net.request(req(0x8A, 5, {static_cast<uint8_t>(c.block)}), at(0));
    if (c.n == 0) {
      EXPECT_TRUE(r.empty()) << int(c.kind) << "/" << c.block;
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << int(c.kind) << "/" << c.block;
    // The count is four header nibbles, one block nibble and the block data. Output block 0 gives
    // 4 + 1 + 1 = 6; block 1 gives 42 data nibbles.
    EXPECT_EQ(r[0][2], c.n) << int(c.kind) << "/" << c.block;
    EXPECT_EQ(r[0][3], 0x09);
    // The block number comes back as the first payload nibble.
    EXPECT_EQ(r[0][7] >> 4, c.block);
  }
}

TEST(SimBlocks, WritesAreStoredEchoedAndReadBack) {
  for (Kind kind : {Kind::Output, Kind::Input, Kind::IO}) {
    for (int b = 0; b < 16; ++b) {
      int size = blockSize(kind, b);
      // Blocks of size 0 do not exist for that kind. Block 0 (node number) and block 2 (identity)
      // are covered by the identity test below.
      if (size == 0 || b == 0 || b == 2) continue;
      Network net;
      Device& d = net.addDevice(7, kind);
      // Password blocks are 15-nibble blocks 4 to 7. Their test data stays within 0 to 7, while
      // other blocks use every nibble value.
      bool pwd = b >= 4 && b <= 7 && size == 15;
      std::vector<uint8_t> data;
      for (int k = 0; k < size; ++k) data.push_back(static_cast<uint8_t>(pwd ? (k * 3 + b) % 8 : (k * 7 + b) % 16));
      std::vector<uint8_t> w;
      w.reserve(2 * data.size() + 2);
      w.push_back(static_cast<uint8_t>(b));
      w.insert(w.end(), data.begin(), data.end());
      if (pwd) {   // the two halves of a password write
        w.push_back(static_cast<uint8_t>(b));
        w.insert(w.end(), data.begin(), data.end());
      }
      auto echo = net.request(req(0x8B, 7, w), at(0));
      ASSERT_EQ(echo.size(), 1u) << int(kind) << "/" << b;
      // The echo repeats the whole write payload, including both halves of a password write.
      EXPECT_EQ(X(echo[0]), X(makeFrame(0x0B, 0x70, 0x00, w)));
      // Only one copy of the data is stored, even for the doubled password write.
      EXPECT_EQ(d.blocks[b], data);
      std::vector<uint8_t> r;
      r.reserve(data.size() + 1);
      r.push_back(static_cast<uint8_t>(b));
      r.insert(r.end(), data.begin(), data.end());
      // Reading back gives the block number followed by the stored data.
      EXPECT_EQ(X(net.request(req(0x8A, 7, {static_cast<uint8_t>(b)}), at(0))), X(makeFrame(0x09, 0x70, 0x00, r)));
      // A write of the wrong length changes nothing and gets no answer.
      std::vector<uint8_t> shortWrite(w.begin(), w.end() - 1);
      // Dropping the last nibble leaves the request short of the block's size.
      EXPECT_TRUE(net.request(req(0x8B, 7, shortWrite), at(0)).empty());
      EXPECT_EQ(d.blocks[b], data);
    }
  }
}

TEST(SimBlocks, IdentityIsReadOnlyAndWriteNodeMovesTheDevice) {
  Network net;
  Device& d = net.addDevice(1, Kind::Input);
  EXPECT_EQ(d.identity(), "Quastovar-QS-DI1-V1.4");
  // The block number 2 followed by 42 nibbles: the same amount of data a GET_INFO reply carries
  // (47 - 4 - 1).
  std::vector<uint8_t> info = {2};
  info.resize(43, 4);
  EXPECT_TRUE(net.request(req(0x8B, 1, info), at(0)).empty());
  EXPECT_EQ(d.identity(), "Quastovar-QS-DI1-V1.4");
  // GET_INFO carries the text one nibble off the byte grid.
  Bytes gi = net.request(req(0x8A, 1, {2}), at(0)).at(0);
  // 47 nibbles: the 21-character identity text takes two nibbles per character, after the block
  // nibble.
  EXPECT_EQ(gi[2], 47);
  EXPECT_EQ(gi[7], 0x25);   // block 2, then the high nibble of 'Q' ($51)
  // The low nibble of the first character, then the high nibble of the second.
  EXPECT_EQ(gi[8], 0x17);

  net.addDevice(2, Kind::Output);
  // Writing block 0 asks the device to move to the node number that follows.
  EXPECT_TRUE(net.request(req(0x8B, 1, {0, 2}), at(0)).empty());    // A2 is taken
  EXPECT_TRUE(net.request(req(0x8B, 1, {0, 8}), at(0)).empty());    // D8 is no device node
  // Node 11 (B3) is free: the echo comes from the old address 0x10, and only then is the device
  // under its new number.
  EXPECT_EQ(X(net.request(req(0x8B, 1, {0, 11}), at(0))), X(makeFrame(0x0B, 0x10, 0x00, {0, 11})));
  EXPECT_EQ(net.device(1), nullptr);
  ASSERT_NE(net.device(11), nullptr);
  // From its new node, block 0 reports 11 and the sender byte is 0xB0.
  EXPECT_EQ(X(net.request(req(0x8A, 11, {0}), at(0))), X(makeFrame(0x09, 0xB0, 0x00, {0, 11})));
}

// ---- QS-IO1 ----------------------------------------------------------------------

TEST(SimIo1, PinsParametersRecordsAndPwm) {
  Network net;
  Device& d = net.addDevice(7, Kind::IO);
  // Each request must get exactly one reply. The lambda records a failure and returns an empty
  // frame when none came.
  auto one = [&](const Bytes& r) {
    auto v = net.request(r, at(0));
    EXPECT_EQ(v.size(), 1u) << X(r);
    return v.empty() ? Bytes{} : v[0];
  };
  // WRITE_PCONF P0DI P1AI P9DI: input A $0C, analog A $08, input B $80.
  std::vector<uint8_t> pconf = {5};
  for (uint8_t v : {0x0C, 0x08, 0x80, 0x00}) {
    pconf.push_back(v >> 4);
    pconf.push_back(v & 0x0F);
  }
  one(req(0x8B, 7, pconf));
  // The expected masks are the pins named above: inputs on P0, P1 and P9, and P1 analog.
  EXPECT_EQ(d.inputPins(), (1u << 0) | (1u << 1) | (1u << 9));
  EXPECT_EQ(d.analogPins(), 1u << 1);
  Bytes d0 = one(req(0x8C, 7, {0, 0}));
  // GET_D0 answers with code 2,0 and then the configuration bytes. The second and third bytes come
  // back swapped (0x80 before 0x08), followed by four zero bytes.
  EXPECT_EQ(X(d0), X(makeFrame(0x0C, 0x70, 0x00, [] {
    std::vector<uint8_t> n = {2, 0};
    for (uint8_t v : {0x0C, 0x80, 0x08, 0x00, 0, 0, 0, 0}) { n.push_back(v >> 4); n.push_back(v & 0x0F); }
    return n;
  }())));
  // 4 header nibbles + 2 code nibbles + 16 data nibbles = 22.
  EXPECT_EQ(d0[2], 22);
  // DORCONF P2DR P7DR -> GET_D5 reverse word in bytes 10, 11.
  one(req(0x8B, 7, {6, 1, 0, 1, 0}));
  Bytes d5 = one(req(0x8C, 7, {0, 5}));
  EXPECT_EQ(d5[7], 0x25);
  EXPECT_EQ(d5[10], 0x10);
  EXPECT_EQ(d5[11], 0x10);

  // SETP P3 P4 P5 (port B $07), then P0 (port A $04); GET_D1 levels.
  Bytes echo = one(req(0x8C, 7, bytesToNibbles({0xD0, 0x00, 0x07})));
  EXPECT_EQ(echo[3], 0x0C);
  one(req(0x8C, 7, bytesToNibbles({0xD0, 0x04, 0x00})));
  // The two SETPs combine: P0, P3, P4 and P5 are bits 0, 3, 4 and 5, giving 0x39.
  EXPECT_EQ(d.pinLevels, 0x39);
  Bytes d1 = one(req(0x8C, 7, {0, 1}));
  // Nine nibbles: the header plus code 2,1 and three more data nibbles.
  EXPECT_EQ(d1[2], 9);
  EXPECT_EQ(d1[7], 0x21);
  EXPECT_EQ(d1[8], 0x07);          // P3 P4 P5
  EXPECT_EQ(d1[9] & 0xE0, 0x20);   // P0
  one(req(0x8C, 7, bytesToNibbles({0xE0, 0x00, 0x02})));   // RESETP P4
  // RESETP clears only bit 4: 0x39 becomes 0x29.
  EXPECT_EQ(d.pinLevels, 0x29);
  one(req(0x8C, 7, bytesToNibbles({0xF0, 0x00, 0x80})));   // WRITEP P9=1, all others 0
  // WRITEP replaces all levels rather than adding to them, so only bit 9 is left.
  EXPECT_EQ(d.pinLevels, 0x200);

  // GET_D2 ($23: P4, P5, P6 analog values and all levels).
  d.analog[4] = 0x123;
  d.analog[5] = 0xFFF;
  d.analog[6] = 7;
  Bytes d3 = one(req(0x8C, 7, {0, 3}));
  EXPECT_EQ(d3[2], 18);
  // Each value takes two bytes, low byte first. 0x123 gives 23 then 01, and the second byte also
  // carries P9's high level in bit 7, making 81. 0xFFF gives FF-0F, and 7 gives 07-00.
  EXPECT_EQ(X(Bytes(d3.begin() + 7, d3.end() - 1)), "23-23-81-FF-0F-07-00");   // P9 level in b[9] bit 7

  // Parameters and records.
  one(req(0x8C, 7, bytesToNibbles({0xB0, 111, 200})));
  EXPECT_EQ(X(one(req(0x8C, 7, bytesToNibbles({0x90, 111})))), X(makeFrame(0x0C, 0x70, 0x00, bytesToNibbles({0xA0, 111, 200}))));
  // A parameter never set gets no reply.
  EXPECT_TRUE(net.request(req(0x8C, 7, bytesToNibbles({0x90, 112})), at(0)).empty());
  std::vector<uint8_t> wd = {8, 5};
  // Record 5 gets the 16 byte values 65 to 80, the ASCII letters A to P.
  for (int k = 0; k < 16; ++k) { wd.push_back(static_cast<uint8_t>((k + 65) >> 4)); wd.push_back(static_cast<uint8_t>((k + 65) & 15)); }
  one(req(0x8C, 7, wd));
  Bytes gd = one(req(0x8C, 7, {6, 5}));
  // 4 + 2 + 32 = 38 nibbles. Byte 7 is the code 7,5, followed by the record, first byte 65 and
  // last 80.
  EXPECT_EQ(gd[2], 38);
  EXPECT_EQ(gd[7], 0x75);
  EXPECT_EQ(gd[8], 65);
  EXPECT_EQ(gd[23], 80);
  Bytes gds = one(req(0x8C, 7, {6, 5, 0}));
  // The extra 0 nibble asks for the same record with one more nibble in the reply. The 16 bytes
  // still start at byte 8 and read as text.
  EXPECT_EQ(gds[2], 39);
  EXPECT_EQ(std::string(gds.begin() + 8, gds.begin() + 24), "ABCDEFGHIJKLMNOP");

  // PWM: SET_PWM O2_5_100 only (b[7] $52), PUT_PWM shows all three channels.
  one(req(0x8C, 7, bytesToNibbles({0x52, 1, 2, 5, 100, 3, 4})));
  // Channels 1 and 3 stay zero, so only the channel selected by 0x52 took its values.
  EXPECT_EQ(X(one(req(0x8C, 7, {3}))), X(makeFrame(0x0C, 0x70, 0x00, bytesToNibbles({0x40, 0, 0, 5, 100, 0, 0}))));
}

TEST(SimIo1, SetCrcIsEchoedAtTheOldLevelThenApplies) {
  Network net;
  Device& d = net.addDevice(1, Kind::Output);
  // Nibbles 1,0 and level 1. The echo still comes at level 0, and the device's level changes after
  // it.
  auto echo = net.request(req(0x8C, 1, {1, 0, 1, 1}), at(0));   // SET_CRC A1 1
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(X(echo[0]), X(makeFrame(0x0C, 0x10, 0x00, {1, 0, 1, 1})));
  EXPECT_EQ(d.crc, 1);
  // Now a request without checksum is refused and counted; with one it is answered with one.
  EXPECT_TRUE(net.request(req(0x83, 1, {}), at(0)).empty());
  // Counter 6 is RXCRCKO in the fault test's numbering.
  EXPECT_EQ(net.counters()[6], 1);
  EXPECT_EQ(X(net.request(req(0x83, 1, {}, 1), at(0))), X(makeFrame(0x04, 0x10, 0x00, {}, 1)));
  // Although sent with a valid level-1 checksum, the request for level 7 gets no reply and the
  // level stays 1.
  EXPECT_TRUE(net.request(req(0x8C, 1, {1, 0, 7, 7}, 1), at(0)).empty());   // level 7 is refused
  EXPECT_EQ(d.crc, 1);
}

// ---- the interface -------------------------------------------------------------------

TEST(SimInterface, CommandsAnswerWithStatusAndCounters) {
  Network net(slowConfig());
  // Each raw request is sent at the same time and its replies are compared as joined text.
  auto status = [&](const char* request) { return X(net.request(H(request), at(0))); };
  // After node 8 is chosen, the last status byte becomes 0x80 (D8) and stays so in every later
  // status.
  EXPECT_EQ(status("FA-08-06-81-09-0F-0F-80-F5"), "FA-06-8B-80-74-80-F5");   // SETNUVNODE_8: from D8
  // Raw type clears bit 7 of the first status byte (0x8B to 0x0B), and the complement follows
  // (0xF4).
  EXPECT_EQ(status("FA-08-06-82-02-0F-0F-00-F5"), "FA-06-0B-80-F4-80-F5");   // SETNUVTYPE_RAW
  EXPECT_EQ(status("FA-08-06-82-03-0F-0F-01-F5"), "FA-06-8B-80-74-80-F5");   // SETNUVTYPE_PKT
  // The answer to the speed request still shows the old speed. The next status shows 0xBB, with
  // complement 0x44.
  EXPECT_EQ(status("FA-08-06-83-00-0F-0F-03-F5"), "FA-06-8B-80-74-80-F5");   // SPEED_115200, old speed
  EXPECT_EQ(status("FA-07-04-80-00-8F-8F-F5"), "FA-06-BB-80-44-80-F5");
  EXPECT_EQ(status("FA-08-06-84-01-0F-0F-05-F5"), "FA-06-BB-80-44-80-F5");   // BLINK 5
  EXPECT_EQ(net.blinks, 5);
  net.counters() = {1, 2, 3, 4, 5, 6, 7};
  // With a nonzero counter the status byte gains 0x40: 0xBB becomes 0xFB.
  EXPECT_EQ(status("FA-07-04-80-00-8F-8F-F5"), "FA-06-FB-80-04-80-F5");   // ERRORS
  EXPECT_EQ(status("FA-08-06-85-05-0F-0F-00-F5"), X(errorCounterFrame({1, 2, 3, 4, 5, 6, 7})));   // PUTNUVERRORS
  // The mask 0x22 has bits 1 and 5 set, clearing counters STOPKO and TXKO. The reply shows the
  // counters before clearing.
  EXPECT_EQ(status("FA-08-06-85-05-0F-0F-22-F5"), X(errorCounterFrame({1, 2, 3, 4, 5, 6, 7})));   // clear STOPKO, TXKO
  EXPECT_EQ((std::array<uint8_t, 7>{1, 0, 3, 4, 5, 0, 7}), net.counters());
  // The mask 0xFF clears all seven counters.
  net.request(makeFrame(0x85, 0x0F, 0x0F, {0xF, 0xF}), at(0));
  EXPECT_EQ((std::array<uint8_t, 7>{}), net.counters());
}

TEST(SimInterface, CyclicStatusOnlyAsD0AndTxBusyWhileBusy) {
  NetworkConfig c = slowConfig();
  c.busyTime = Ms(50);
  Network net(c);
  net.addDevice(1, Kind::Output);
  net.tick(at(0));
  net.tick(at(50));
  net.tick(at(100));
  // With the period the default config gives, ticks at 0, 50 and 100 ms produce two frames.
  EXPECT_EQ(net.takeFrames().size(), 2u);   // at 0 and at 100 ms
  // This request starts the busy time of 50 ms, so the network is busy until 250 ms.
  EXPECT_EQ(X(net.request(req(0x83, 1, {}), at(200))), X(makeFrame(0x04, 0x10, 0x00, {})));
  EXPECT_EQ(net.statusByte(at(220)) & 0x08, 0);   // TxBusy
  // A request while busy is not answered and is counted in counter 0.
  EXPECT_TRUE(net.request(req(0x83, 1, {}), at(220)).empty());
  EXPECT_EQ(net.counters()[0], 1);   // NUVBUSY
  EXPECT_EQ(net.statusByte(at(260)) & 0x08, 0x08);
  EXPECT_EQ(net.request(req(0x83, 1, {}), at(260)).size(), 1u);
  net.forceBusy = true;
  // forceBusy holds TxBusy regardless of the busy time.
  EXPECT_EQ(net.statusByte(at(1000)) & 0x08, 0);
  net.forceBusy = false;
  // The request for node 8 switches the interface to D8, and after that ticks send no cyclic
  // status.
  net.request(H("FA-08-06-81-09-0F-0F-80-F5"), at(300));   // D8: on demand only
  net.tick(at(1000));
  net.tick(at(2000));
  EXPECT_TRUE(net.takeFrames().empty());
}

TEST(SimInterface, InputFaultsAreCountedAndTheNextFrameIsStillAnswered) {
  // The enum values are the counters' indexes, in the order counters() holds them.
  enum { NUVBUSY, STOPKO, RXFIFOKO, RXOERR, RXFERR, TXKO, RXCRCKO };
  Bytes good = req(0x83, 1, {});
  struct Case {
    const char* name;
    Bytes before;
    int counter;
  } cases[] = {
      {"noise", H("00-11-22"), RXFERR},
      {"bad stop", H("FA-07-04-83-00-00-10-F4"), STOPKO},
      {"short length", H("FA-03-00-00"), RXOERR},
      {"long length", H("FA-50-00"), RXOERR},
      {"bad check", H("FA-07-04-83-05-00-10-F5"), RXCRCKO},
      {"bad nibbles", H("FA-07-06-83-00-00-10-F5"), RXCRCKO},
      {"absent node", req(0x83, 2, {}), TXKO},
  };
  // Each case puts a fault in front of a good request. Only the named counter may become 1, and
  // the good request must still get its single reply.
  for (auto& c : cases) {
    Network net;
    net.addDevice(1, Kind::Output);
    Bytes stream = c.before;
    stream.insert(stream.end(), good.begin(), good.end());
    auto replies = net.request(stream, at(0));
    EXPECT_EQ(X(replies), X(makeFrame(0x04, 0x10, 0x00, {}))) << c.name;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(net.counters()[i], i == c.counter ? 1 : 0) << c.name << " counter " << i;
  }
  // An unfinished frame is dropped after a gap in the input.
  Network net;
  net.addDevice(1, Kind::Output);
  // The first four bytes, then the whole request 100 ms later. The gap discards the partial frame
  // and counts it in RXFIFOKO; the complete frame that follows is answered once.
  net.receive(Bytes(good.begin(), good.begin() + 4), at(0));
  net.receive(good, at(100));
  EXPECT_EQ(net.takeFrames().size(), 1u);
  EXPECT_EQ(net.counters()[RXFIFOKO], 1);
}

TEST(SimInterface, RandomBytesAndRunsOfStartBytesNeverStopTheAnswers) {
  Network net;
  net.addDevice(1, Kind::Output);
  // A fixed seed makes the 1 MiB of random bytes the same on every run.
  std::mt19937 rng(13);
  Bytes junk(1 << 20);
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  Bytes starts(4096, 0xFA);
  Bytes good = req(0x83, 1, {});
  Time now = at(0);
  for (const Bytes* input : {&junk, &starts}) {
    // The input is fed in 4096-byte pieces, all at the same time, with no gap between them.
    for (size_t i = 0; i < input->size(); i += 4096) {
      net.receive(input->data() + i, std::min<size_t>(4096, input->size() - i), now);
      net.takeFrames();   // random bytes may form a request now and then
    }
    // After a pause in the input the next request is answered.
    now += Ms(100);
    // The pause comes from the 100 ms step before this request, which discards any partial frame
    // the junk left behind.
    net.receive(good, now);
    EXPECT_EQ(X(net.takeFrames()), X(makeFrame(0x04, 0x10, 0x00, {})));
    now += Ms(100);
  }
  // A run of 0xFA bytes reads 0xFA as a length byte, which is out of range, so RXOERR grows.
  EXPECT_GT(net.counters()[3], 0);   // RXOERR: the start bytes' length bytes
  EXPECT_GT(net.counters()[4], 0);   // RXFERR: bytes outside any frame
}

TEST(SimInterface, RequestSplitAtEveryPositionIsAnsweredOnce) {
  Bytes r = req(0x8A, 1, {2}, 0);
  // Every cut from 1 byte to one byte short of the whole. The first part must give nothing; the
  // second, 1 ms later, must give exactly one reply, so a short gap does not drop the partial
  // frame.
  for (size_t cut = 1; cut < r.size(); ++cut) {
    Network net;
    net.addDevice(1, Kind::Output);
    net.receive(Bytes(r.begin(), r.begin() + cut), at(0));
    EXPECT_TRUE(net.takeFrames().empty()) << cut;
    net.receive(Bytes(r.begin() + cut, r.end()), at(1));
    EXPECT_EQ(net.takeFrames().size(), 1u) << cut;
  }
}

TEST(SimInterface, KeyAndRawFrames) {
  Network net;
  // Node 5 in the high nibble and keys 1 and 3 as bits 0 and 2 give key byte 0x55, with complement
  // 0xAA.
  net.pressKeys(5, 5);   // A5, keys 1 and 3
  // A raw data byte goes out in an interface frame with byte 3 set to 0xDD and its complement
  // 0x7C.
  net.rawData(0x83);
  EXPECT_EQ(X(net.takeFrames()), "FA-06-55-DD-AA-00-F5 | FA-06-83-DD-7C-00-F5");
}

// ---- faults ---------------------------------------------------------------------------

TEST(SimFaults, EachCorruptionBreaksOnlyItsField) {
  // A level-1 frame, so it has a check byte, a checksum and padding to corrupt.
  Bytes f = makeFrame(0x09, 0x10, 0x00, {0, 0xB}, 1);
  struct Case {
    Corrupt what;
    int index;   // the byte that differs, -1 last
  } cases[] = {{Corrupt::Start, 0}, {Corrupt::Stop, -1}, {Corrupt::Length, 1}, {Corrupt::Nibbles, 2}, {Corrupt::Check, 4}};
  for (auto& c : cases) {
    Bytes g = corruptFrame(f, c.what);
    size_t idx = c.index < 0 ? f.size() - 1 : static_cast<size_t>(c.index);
    // Exactly the one listed byte differs, and every other byte is unchanged.
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(g[i] != f[i], i == idx) << int(c.what) << " byte " << i;
    EXPECT_FALSE(frameWellFormed(g));
  }
  Bytes g = corruptFrame(f, Corrupt::Checksum);
  // Checksum corruption changes the checksum nibble and recomputes the check byte, so only
  // takeChecksum notices.
  EXPECT_TRUE(frameWellFormed(g));   // check recomputed: only the sum is wrong
  EXPECT_FALSE(takeChecksum(g));
  Bytes s = corruptFrame(statusFrame(0x8B, 0), Corrupt::Complement);
  EXPECT_EQ(X(s), "FA-06-8B-80-75-00-F5");
  // Interface frames carry no checksum, so this kind of corruption leaves the status frame
  // unchanged.
  EXPECT_EQ(X(corruptFrame(statusFrame(0x8B, 0), Corrupt::Checksum)), "FA-06-8B-80-74-00-F5");
}

TEST(SimFaults, NoiseSplitDelayAndSilenceOnTheLine) {
  Bytes frame = statusFrame(0x8B, 0);
  // Collects every chunk due at each whole millisecond from 0 to untilMs.
  auto line = [](Network& net, int untilMs) {
    std::vector<Chunk> all;
    for (int t = 0; t <= untilMs; ++t)
      for (auto& c : net.takeChunks(at(t))) all.push_back(c);
    return all;
  };
  {  // noise on both sides, split two bytes into the frame with a gap of 5 ms
    Network net;
    net.faults.noiseBefore = H("00-F5");
    net.faults.noiseAfter = H("FA");
    net.faults.splitAt = 2;
    net.faults.splitGap = Ms(5);
    net.emit(frame, at(0));
    auto c = line(net, 10);
    ASSERT_EQ(c.size(), 2u);
    // The noise before, then the first two frame bytes. The rest and the noise after follow 5 ms
    // later.
    EXPECT_EQ(X(c[0].bytes), "00-F5-FA-06");
    EXPECT_EQ(X(c[1].bytes), "8B-80-74-00-F5-FA");
    EXPECT_EQ(c[1].due - c[0].due, Ms(5));
  }
  {  // delay; faults that affect one frame only
    Network net;
    net.faults.delay = Ms(7);
    net.faults.corrupt = Corrupt::Stop;
    net.faults.affected = 1;
    net.emit(frame, at(0));
    net.emit(frame, at(0));
    // With a 7 ms delay, nothing is due at 6 ms and both frames are due at 7 ms.
    EXPECT_TRUE(net.takeChunks(at(6)).empty());
    auto c = net.takeChunks(at(7));
    ASSERT_EQ(c.size(), 2u);
    // affected = 1 applies the stop-byte corruption only to the first frame; the second is sent
    // intact.
    EXPECT_EQ(c[0].bytes.back(), 0xF4);
    EXPECT_EQ(c[1].bytes, frame);
  }
  {  // silence and dropped frames
    Network net;
    net.faults.dropNext = 1;
    net.emit(frame, at(0));
    net.emit(keyFrame(0x11, 0), at(0));
    auto c = net.takeChunks(at(0));
    ASSERT_EQ(c.size(), 1u);
    // The status frame was dropped, so the one chunk left is the key frame (0xDD in byte 3).
    EXPECT_EQ(c[0].bytes[3], 0xDD);
    net.faults.silent = true;
    net.emit(frame, at(0));
    EXPECT_TRUE(line(net, 5).empty());
  }
}

TEST(SimFaults, PacingSendsTenBitsPerByteAtTheLineRate) {
  for (int speed : {0, 3}) {
    NetworkConfig c;
    c.speed = speed;
    Network net(c);
    // With pacing, each byte becomes its own chunk, 10 bit times after the one before.
    net.faults.pace = true;
    Bytes f = makeFrame(0x09, 0x10, 0x00, {2, 1, 2, 3});
    net.emit(f, at(0));
    net.emit(f, at(0));
    auto chunks = net.takeChunks(at(100));
    ASSERT_EQ(chunks.size(), 2 * f.size());
    double baud = speed == 0 ? 9600 : 115200;
    auto span = std::chrono::duration<double>(chunks.back().due - chunks.front().due).count();
    // Two 10-byte frames give 20 chunks, so 19 gaps of 10 bits: 19.79 ms at 9600 baud and 1.65 ms
    // at 115200, both due before 100 ms.
    EXPECT_NEAR(span, (2 * f.size() - 1) * 10 / baud, 1e-6);
    // Bytes not yet due stay back.
    net.emit(f, at(100));
    // 1 µs after the emit time only the first byte is due.
    EXPECT_EQ(net.takeChunks(at(100) + std::chrono::microseconds(1)).size(), 1u);
  }
}

// ---- transports -------------------------------------------------------------------------

namespace {

// Reads until want bytes came or the deadline passed, pumping the server.
Bytes readFor(int fd, Server& server, size_t want, int ms, std::vector<size_t>* reads = nullptr) {
  Bytes got;
  auto end = Clock::now() + Ms(ms);
  while (got.size() < want && Clock::now() < end) {
    // Lets the server run for 1 before each poll, so its replies reach the line while the test
    // waits.
    server.pump(1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      uint8_t buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        // The size of each read is recorded, so a test can see that a split reply arrived in
        // separate parts.
        if (reads) reads->push_back(static_cast<size_t>(n));
      }
    }
  }
  return got;
}

}  // namespace

TEST(SimTransport, PtyPairCarriesRequestsRepliesAndSplitWrites) {
  PtyPort port;
  NetworkConfig c;
  // A period of 0 is set here; the test expects only the reply on the line.
  c.statusPeriod = Ms(0);
  Network net(c);
  net.addDevice(3, Kind::Input).inputs = 2;
  Server server(net, port);
  int fd = e2e_openRawTerminal(port.slavePath());
  ASSERT_GE(fd, 0);
  Bytes r = req(0x83, 3, {});
  // The request in two writes, with the reply split 3 bytes in after a 30 ms gap.
  net.faults.splitAt = 3;
  net.faults.splitGap = Ms(30);
  // The first four bytes, then a pump, then the rest: the server has to join a request spread over
  // two reads.
  ASSERT_EQ(::write(fd, r.data(), 4), 4);
  server.pump(5);
  ASSERT_EQ(::write(fd, r.data() + 4, r.size() - 4), static_cast<ssize_t>(r.size() - 4));
  std::vector<size_t> reads;
  Bytes got = readFor(fd, server, 8, 1000, &reads);
  EXPECT_EQ(X(got), "FA-07-04-04-0D-30-A0-F5");
  ASSERT_GE(reads.size(), 2u);
  // The 30 ms gap after byte 3 makes the first read return just those three bytes.
  EXPECT_EQ(reads[0], 3u);
  ::close(fd);
}

TEST(SimTransport, AnUnreadPtyDropsStaleBytesInsteadOfBlocking) {
  PtyPort port;
  Bytes chunk(1024, 0x55);
  auto start = Clock::now();
  // No reader is attached. Every 1 KiB write must still succeed, and all 64 must finish within 2
  // s.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(port.write(chunk)) << i;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // The line still carries what is written once a reader is there.
  int fd = e2e_openRawTerminal(port.slavePath());
  ASSERT_GE(fd, 0);
  uint8_t buf[4096];
  // Reads until read returns zero or less, emptying whatever stale bytes remain on the line.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  // A status frame written after the drain must arrive whole and alone.
  ASSERT_TRUE(port.write(H("FA-06-8B-80-74-00-F5")));
  Bytes got;
  auto end = Clock::now() + Ms(1000);
  while (got.size() < 7 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(X(got), "FA-06-8B-80-74-00-F5");
  ::close(fd);
}

TEST(SimTransport, UdpDatagramsToTheLastSender) {
  UdpPort port;
  NetworkConfig c;
  c.statusPeriod = Ms(0);
  Network net(c);
  net.addDevice(1, Kind::Output);
  // A split at 4 sends the reply as two datagrams: the first four bytes and then the rest.
  net.faults.splitAt = 4;
  Server server(net, port);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port for the client socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The same address is reused as the destination by putting the simulator's port in it.
  a.sin_port = htons(static_cast<uint16_t>(port.port()));
  Bytes r = req(0x8A, 1, {0});
  ASSERT_EQ(::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(r.size()));
  std::vector<Bytes> datagrams;
  auto end = Clock::now() + Ms(1000);
  while (datagrams.size() < 2 && Clock::now() < end) {
    server.pump(2);
    pollfd p{fd, POLLIN, 0};
    // Takes every datagram already queued without waiting, then pumps again.
    while (::poll(&p, 1, 0) > 0) {
      uint8_t buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      datagrams.emplace_back(buf, buf + n);
    }
  }
  ASSERT_EQ(datagrams.size(), 2u);
  // No peer is set: the reply goes to the socket the request came from.
  EXPECT_EQ(X(datagrams[0]), "FA-08-06-09");
  EXPECT_EQ(X(datagrams[1]), "09-10-00-01-F5");
  ::close(fd);
}

// ---- the program --------------------------------------------------------------------

#include <sys/wait.h>

namespace {

// Runs the simulator program as a child process, with pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string outText;

  explicit Child(std::vector<std::string> args) {
    int i[2], o[2];
    // If a pipe cannot be made, pid stays -1, which the tests check before going on.
    if (::pipe(i) != 0 || ::pipe(o) != 0) return;
    pid = ::fork();
    // In the child, the pipe ends become stdin and stdout before exec. _exit(127) stops a failed
    // exec from running the rest of the test in the child.
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::close(i[1]);
      ::close(o[0]);
      // args[0] becomes the program name in argv, and the list ends with the nullptr that execv
      // requires.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(NUVSIM_BIN, argv.data());
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
  }
  // Output up to the first line feed.
  std::string line(int ms = 3000) {
    // Reads until a line feed is buffered, the output closes, or time runs out. The text is kept,
    // so each call returns the same first line.
    auto end = Clock::now() + Ms(ms);
    while (outText.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      outText.append(buf, static_cast<size_t>(n));
    }
    return outText.substr(0, outText.find('\n'));
  }
  // Writes a command line to the child's standard input.
  void say(const std::string& text) { ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Exit status, or -1 when it did not end within ms.
  int wait(int ms = 3000) {
    // Polls every 5 ms without blocking. A reaped child gets pid -1 so the destructor leaves it
    // alone; a child ended by a signal reports 128.
    auto end = Clock::now() + Ms(ms);
    int status = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      ::poll(nullptr, 0, 5);
    }
    return -1;
  }
  // A child still running is killed and reaped, so no process is left behind after a failed test.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

}  // namespace

TEST(SimProgram, NuvsimOnAPtyAnswersAndTakesCommands) {
  // A3 as a digital input, and B2 as a digital output at level 1.
  Child sim({"nuvsim", "--pty", "--device", "A3:di", "--device", "B2:do:1", "--status-period", "0"});
  ASSERT_GT(sim.pid, 0);
  std::string first = sim.line();
  // The first output line must be "PTY " followed by the slave path, which substr(4) takes.
  ASSERT_EQ(first.rfind("PTY /dev/", 0), 0u) << first;
  int fd = e2e_openRawTerminal(first.substr(4));
  ASSERT_GE(fd, 0);
  // Commands act in order: once the key frame is out, the inputs are set.
  sim.say("inputs A3 2\nkey A5 5\n");
  Bytes key;
  auto end = Clock::now() + Ms(3000);
  while (key.size() < 7 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    uint8_t buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) key.insert(key.end(), buf, buf + n);
  }
  EXPECT_EQ(X(key), "FA-06-55-DD-AA-00-F5");
  Bytes r = req(0x83, 3, {});
  ASSERT_EQ(::write(fd, r.data(), r.size()), static_cast<ssize_t>(r.size()));
  // The B2 request must also carry a checksum, or the level-1 device would refuse it.
  Bytes r1 = req(0x83, 10, {}, 1);   // B2 at level 1
  ASSERT_EQ(::write(fd, r1.data(), r1.size()), static_cast<ssize_t>(r1.size()));
  Bytes got;
  end = Clock::now() + Ms(3000);
  // 17 bytes: 8 for A3's reply and 9 for B2's level-1 GET_IO. B2's outputs are 0, so its receiver
  // byte is 0x00.
  while (got.size() < 17 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    uint8_t buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(X(got), "FA-07-04-04-0D-30-A0-F5-" + X(makeFrame(0x04, 0xA0, 0x00, {}, 1)));
  // Faults switched on while it runs: the next reply has a wrong stop byte.
  sim.say("corrupt stop 1\nkey A1 1\n");
  Bytes bad;
  end = Clock::now() + Ms(3000);
  while (bad.size() < 7 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    uint8_t buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) bad.insert(bad.end(), buf, buf + n);
  }
  EXPECT_EQ(X(bad), "FA-06-11-DD-EE-00-F4");
  // quit must end the program with status 0.
  sim.say("quit\n");
  EXPECT_EQ(sim.wait(), 0);
  ::close(fd);
}

TEST(SimProgram, NuvsimRefusesBadOptions) {
  // No transport, two transports, D8 as a device, an unknown corruption, a negative delay, and an
  // unknown option must each end with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"nuvsim"},
                                        {"nuvsim", "--pty", "--udp", "0"},
                                        {"nuvsim", "--pty", "--device", "D8"},
                                        {"nuvsim", "--pty", "--corrupt", "everything"},
                                        {"nuvsim", "--pty", "--delay", "-5"},
                                        {"nuvsim", "--bogus"}}) {
    Child sim(args);
    EXPECT_EQ(sim.wait(), 2) << args.back();
  }
}
