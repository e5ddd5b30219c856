// Device-network simulator: a network interface with up to fourteen devices
// behind it, answering NUVprotocol request frames the way the devices do, for
// tests that need a peer on a serial line (pty pair) or on UDP.
//
// It is written from the frame description only and shares no code with the
// program's encoder and decoder, so a fault in either shows up as a mismatch.
//
// Frames. Every long frame is FA, length byte (L-1), nibble count N, opcode,
// check (low nibble), sender, receiver, payload nibbles (two a byte, high
// first, padded with 0), F5. Frames from the program carry opcode $8x; the
// simulator's replies carry $0x. A device at CRC level 1 expects a checksum
// on every request addressed to it and adds one to every reply; the
// interface's own frames never carry one.
//
// Which reply answers which request (sender of a reply is the addressed
// device; its receiver is the node that sent the request, D0 for the
// program, unless the column says that the receiver byte carries data):
//
//   request (opcode, N)          reply (opcode, N)
//   -------------------------    ----------------------------------------------
//   interface commands (sender byte $0F / $8F, always level 0):
//   PUTNUVDATA      $80          status frame FA 06 S 80 ~S NODE F5
//   SETNUVNODE_0/_8 $81          status frame from the new node (D0: status
//                                frames also every statusPeriod; D8: on demand)
//   SETNUVTYPE_*    $82          status frame (bit 7 Pkt/Raw; the mode is only
//                                reported, replies stay frames in both)
//   SETNUVSPEED_*   $83          status frame, sent at the old speed; the new
//                                speed paces later bytes
//   BLINK           $84          status frame
//   PUTNUVERRORS /  $85          error-counter frame (15 bytes) with the counts
//   CLEARNUVERRORS               as they were; then the counters named in the
//                                payload mask are cleared (PUTNUVERRORS: none)
//   device commands (sender $00, receiver = node):
//   PUT_IO          $83  4       GET_IO $04 4, receiver byte = IN/OUT + 3 channels
//                                (output and input devices only)
//   PUT_SW          $82  4       GET_SW $01 5, receiver byte = switches 1 2 4 N,
//                                payload = P X M2 M1 (output and input devices)
//   SET/RESET/WRITE $86/$85/$87 5   the same frame echoed: $06/$05/$07 5
//   SYNC            $88 10       broadcast: every device sets its watch; the
//                                interface confirms with $08 10 (receiver = day;
//                                with a checksum when the request had one)
//   PUT_WATCH       $88  4       GET_WATCH $08 11, receiver = day, h m s BCD
//   PUT_CONFMODE    $8D  4       GET_CONFMODE $0E 4, receiver byte = mode bit 7
//                                and CRC level in bits 4-6
//   ENTERCONFMODE   $8D 19       $0D 19 with zero password nibbles, only when the
//   EXITCONFMODE    $8F 19       password is the device's ADMPWD ($0F 19 likewise);
//                                a wrong password gets no answer
//   PUT_<block>     $8A  5       GET_<block> $09, N by block and device kind:
//                                  NODE 6, INFO 47, COMENABLE 7, passwords 20,
//                                  output device: OUTMAP 47, OUT3LNKPRT 7,
//                                  OUTxLOCKPRT/OUTxPLSPRT 7, OUTLOCK 6;
//                                  input device: CMD14/CMD58/CMDTIMERS 37,
//                                  INPTIMERS 17, WATCHxPRT 21, WATCHCORR 7;
//                                  QS-IO1: PCONF 13, DORCONF 9
//                                a block the device kind lacks gets no answer
//   WRITE_<block>   $8B          stored, then echoed as $0B with the same N;
//                                passwords arrive as two equal halves (N 36) and
//                                are stored once; INFO is read only (no answer);
//                                WRITE_NODE moves the device to the new node
//                                (after the echo) when that node is free;
//                                a block in the device's keepBlocks is echoed
//                                but keeps its old content (a device that will
//                                not take a value)
//   with needConfMode set, PUT_<block> and WRITE_<block> get no answer while
//   the device is not in configuration mode
//   SET_CRC         $8C $1x  8   echoed ($0C) at the old level, then the
//                                device's level is the request's (0..6)
//   PUT_PWM         $8C $30  5   GET_PWM $0C $40 18
//   SET_PWM         $8C $5m 18   channels in m stored; echoed
//   (QS-IO1 only:)
//   PUT_PAR         $8C $90  8   GET_PAR $0C $A0 10
//   WRITE_PAR       $8C $B0 10   stored; echoed
//   PUT_DATA        $8C $6i  6   GET_DATA  $0C $7i 38 (record i)
//   PUT_DATAS       $8C $6i  7   GET_DATAS $0C $7i 39
//   WRITE_DATA(S)   $8C $8i 38   stored; echoed
//   PUT_D0          $8C $00  6   GET_D0 $0C $20 22 (direction, analog from PCONF)
//   PUT_D1          $8C $01  6   GET_D1 $0C $21 9 (pin levels)
//   PUT_D2/D3/D4    $8C $02..04 6  GET_D2 $0C $22/$23/$24 18 (levels and three
//                                analog values: P0-P2, P4-P6, P7-P9)
//   PUT_D5          $8C $05  6   GET_D5 $0C $25 22 (reverse mode from DORCONF)
//   SETP/RESETP/    $8C $D0/$E0/$F0 10  pins changed; echoed
//   WRITEP
//
// Unsolicited frames: key presses (FA 06 S DD ~S NODE F5, S = node << 4 |
// keys), raw data, and any frame a test hands to emit().
//
// The interface counts what it refuses (saturating at 255): NUVBUSY a device
// request while it is still busy on the bus; STOPKO a frame whose stop byte is
// wrong; RXFIFOKO an unfinished frame dropped after an input gap; RXOERR a
// length byte below 7 or above 63; RXFERR a run of bytes outside any frame;
// TXKO a request for a node where no device answers; RXCRCKO a wrong check
// nibble or nibble count, or a wrong checksum at a device of level 1. Its
// status frame reports ERRORS while any counter is not 0, and TxBusy while it
// is busy (busyTime after each device request, or forceBusy).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace nuvsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Ms = std::chrono::milliseconds;

// ---- frame layout ---------------------------------------------------------

// The 4-bit check of a long frame as it stands (bytes 3, 5, 6 and every byte
// between the head and the stop byte when N > 4).
uint8_t frameCheck(const Bytes& frame);
// The 8-bit sum that the level-1 checksum completes to 0 (over a frame
// without checksum, stop byte included at the end).
uint8_t frameSum(const Bytes& frame);
// A long frame from its fields: payload nibbles in wire order. Level 1 adds
// the checksum nibbles; the length byte and check are filled in.
Bytes makeFrame(uint8_t opcode, uint8_t sender, uint8_t receiver, const std::vector<uint8_t>& nibbles,
                int level = 0);
// Payload nibbles of a long frame (N - 4 of them), empty when the frame is
// too short for its nibble count.
std::vector<uint8_t> frameNibbles(const Bytes& frame);
// True when the frame's length byte, nibble count, start, stop and check
// agree.
bool frameWellFormed(const Bytes& frame);
// Verifies and removes a level-1 checksum; false (frame unchanged) when it
// does not complete the sum to 0 or the frame has no room for one.
bool takeChecksum(Bytes& frame);
// The interface's 7-byte frames and its 15-byte error-counter frame.
Bytes statusFrame(uint8_t status, uint8_t nodeByte);
Bytes keyFrame(uint8_t data, uint8_t nodeByte);
Bytes errorCounterFrame(const std::array<uint8_t, 7>& counters);
// Node names D0 A1..A7 D8 B1..B7 <-> 0..15; -1 for anything else.
int nodeNumber(const std::string& name);
std::string nodeName(int node);
// "FA-07-..." <-> bytes; parseHex returns false on a bad part.
std::string hexText(const Bytes& bytes);
bool parseHex(const std::string& text, Bytes& out);

// ---- devices --------------------------------------------------------------

enum class Kind : int { Output = 0, Input = 1, IO = 4 };

// Data nibbles a block holds on a device kind (after the block nibble); 0
// when the kind has no such block.
int blockSize(Kind kind, int block);

struct Device {
  Kind kind = Kind::Output;
  int node = 1;
  int crc = 0;                        // 0..6; 1 = checksum on every frame
  bool confMode = false;
  bool needConfMode = false;          // blocks only in configuration mode
  uint16_t keepBlocks = 0;            // bit b: writes to block b are not stored
  int blockWrites = 0;                // WRITE_<block> requests taken (stored or kept)
  std::array<std::vector<uint8_t>, 16> blocks;   // data nibbles per block
  uint8_t outputs = 0;                // bit 0 O1, bit 1 O2, bit 2 O3
  uint8_t inputs = 0;                 // bit 0 I1, bit 1 I2, bit 2 I3
  uint8_t switches = 0;               // bit 0 "1", 1 "2", 2 "4", 3 "N", 4 "P", 5 "X"
  bool m1 = false, m2 = false;
  int watchDay = 0;                   // 0..7
  int watchSeconds = 0;               // time of day at watchSet
  Time watchSet{};
  std::array<uint8_t, 6> pwm{};       // O1 duty, period, O2 ..., O3 ...
  std::array<uint8_t, 112> par{};
  std::array<std::array<uint8_t, 16>, 16> records{};
  uint16_t pinLevels = 0;             // bit p = level of pin Pp
  std::array<uint16_t, 10> analog{};  // 12-bit values of the analog inputs

  // The identity text of block 2 (21 characters).
  std::string identity() const;
  void setIdentity(const std::string& text);
  // Password k (0 ADMPWD .. 3 IO3PWD) as 15 digits.
  std::string password(int k) const;
  void setPassword(int k, const std::string& digits);
  // QS-IO1 pin configuration as 10-bit pin masks (bit p = pin Pp).
  uint16_t inputPins() const;
  uint16_t analogPins() const;
  uint16_t reversePins() const;
};

// ---- faults ---------------------------------------------------------------

enum class Corrupt { None, Start, Stop, Length, Nibbles, Check, Checksum, Complement };

struct Faults {
  Ms delay{0};           // every frame waits this long before its first byte
  bool silent = false;   // nothing is sent at all
  int dropNext = 0;      // the next n frames are not sent
  bool pace = false;     // bytes leave at the line rate, 10 bits a byte
  int paceBaud = 0;      // 0: the interface's speed setting
  Bytes noiseBefore;     // sent in front of each affected frame
  Bytes noiseAfter;      // sent behind it
  size_t splitAt = 0;    // affected frames go out in two writes (0: one)
  Ms splitGap{0};        // pause between the two writes
  Corrupt corrupt = Corrupt::None;
  int affected = -1;     // frames that noise, split and corrupt apply to; -1 all
};

// Applies a corruption to one frame: the named field becomes wrong while the
// others stay right (the check is recomputed after a checksum change), so the
// receiver reports that field. A field the frame lacks leaves it unchanged.
Bytes corruptFrame(const Bytes& frame, Corrupt what);

// One write on the line: bytes and the time they are due.
struct Chunk {
  Time due;
  Bytes bytes;
};

// ---- the network ----------------------------------------------------------

struct NetworkConfig {
  int firmware = 3;
  int interfaceNode = 0;   // 0 (D0, cyclic status) or 8 (D8, on demand)
  bool pkt = true;
  int speed = 3;           // 0..3: 9600, 19200, 57600, 115200 b/s
  Ms statusPeriod{100};    // cyclic status frames at D0 (0: none)
  Ms busyTime{0};          // the interface is busy this long per device request
  Ms inputGap{50};         // an unfinished frame is dropped after this silence
};

class Network {
 public:
  explicit Network(NetworkConfig config = {});

  // Devices: present at a node (A1..A7, B1..B7) until removed.
  Device& addDevice(int node, Kind kind, int crc = 0);
  void removeDevice(int node);
  Device* device(int node);

  // Bytes from the program: cut into frames and answered. Replies are queued
  // for the line (see takeFrames and takeChunks).
  void receive(const uint8_t* data, size_t n, Time now);
  void receive(const Bytes& bytes, Time now) { receive(bytes.data(), bytes.size(), now); }
  // Cyclic status frames and the end of the busy time.
  void tick(Time now);

  // Direct use: one request frame in, its reply frames out (no faults).
  std::vector<Bytes> request(const Bytes& frame, Time now = Clock::now());
  // Frames queued so far (taken out, faults not applied).
  std::vector<Bytes> takeFrames();
  // Frames due by now, with the faults applied, as writes on the line.
  std::vector<Chunk> takeChunks(Time now);
  // When the next chunk or cyclic status is due (for the pump's wait).
  std::optional<Time> nextEvent() const;

  // Unsolicited frames from the interface.
  void pressKeys(int node, int keys, Time now = Clock::now());   // keys: bit 0 key 1 ..
  void rawData(uint8_t data, Time now = Clock::now());
  void emit(const Bytes& frame, Time now = Clock::now());

  // Interface state.
  uint8_t statusByte(Time now) const;
  std::array<uint8_t, 7>& counters() { return counters_; }
  const NetworkConfig& config() const { return cfg_; }
  NetworkConfig& config() { return cfg_; }
  bool forceBusy = false;
  int blinks = 0;
  Faults faults;
  // Requests answered so far (interface commands included).
  int answered = 0;

 private:
  void frameIn(const Bytes& frame, Time now);
  void interfaceCommand(const Bytes& frame, Time now);
  void deviceRequest(Bytes frame, Time now);
  void reply(const Device& d, uint8_t opcode, uint8_t receiver, const std::vector<uint8_t>& nibbles, Time now);
  void queue(Bytes frame, Time now);
  void count(int which);
  void sendStatus(Time now);
  bool busy(Time now) const;
  int baud() const;

  NetworkConfig cfg_;
  std::map<int, std::unique_ptr<Device>> devices_;
  std::array<uint8_t, 7> counters_{};
  Bytes in_;
  Time lastIn_{};
  bool inNoise_ = false;
  Time busyUntil_{};
  Time nextStatus_{};
  struct Pending {
    Time due;
    Bytes frame;
  };
  std::deque<Pending> out_;
  std::deque<Chunk> chunks_;
  Time lineFree_{};
};

// ---- byte-stream transports -------------------------------------------------

class Port {
 public:
  virtual ~Port() = default;
  // Reads what arrives within timeoutMs (0: what is there); 0 on silence.
  virtual size_t read(uint8_t* buf, size_t cap, int timeoutMs) = 0;
  // Writes one chunk (for UDP: one datagram).
  virtual bool write(const Bytes& bytes) = 0;
};

// A pseudo-terminal pair in raw mode; the simulator holds the master side and
// the program opens slavePath().
class PtyPort : public Port {
 public:
  PtyPort();
  ~PtyPort() override;
  const std::string& slavePath() const { return slave_; }
  // The device is pulled: both ends the simulator holds are closed, so the
  // program's side of the line reports a hang-up (stop a Server first).
  void hangUp();
  size_t read(uint8_t* buf, size_t cap, int timeoutMs) override;
  bool write(const Bytes& bytes) override;

 private:
  int master_ = -1;
  int slaveKeep_ = -1;   // keeps the line up while the program reopens it
  std::string slave_;
};

// A UDP socket on 127.0.0.1. Replies go to the peer given, or else to the
// sender of the last datagram read.
class UdpPort : public Port {
 public:
  explicit UdpPort(int port = 0, int peerPort = 0);
  ~UdpPort() override;
  int port() const { return port_; }
  void setPeer(int peerPort) { peerPort_ = peerPort; }
  size_t read(uint8_t* buf, size_t cap, int timeoutMs) override;
  bool write(const Bytes& bytes) override;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> peerPort_{0};
  std::atomic<int> lastPeer_{0};
};

// Moves bytes between a port and a network: pump() once, or a thread.
class Server {
 public:
  Server(Network& net, Port& port) : net_(net), port_(port) {}
  ~Server() { stop(); }
  // One pass: read for up to waitMs (less when a frame falls due), feed, send.
  void pump(int waitMs);
  // Passes done so far (counted at the end of each pass).
  uint64_t passes() const { return passes_.load(); }
  void start();
  void stop();
  // Runs f on the network under the server's lock (use while the thread runs).
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(net_);
  }

 private:
  Network& net_;
  Port& port_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> passes_{0};
};

}  // namespace nuvsim
