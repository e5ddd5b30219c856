// One side (transmit or receive) of a DIM's link: its connection state,
// parameters, connection object, thread control block, data log, hand-over
// to the background process, request slot and wake token. A DIM holds two,
// indexed by side (TdimH::side).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/handover.h"
#include "common/text.h"
#include "common/wake.h"

// A side's connection state. COM shows it as "", "OFF" or "ON".
enum class TconnState : uint8_t { none, off, on };
// The listing text of a state: "" (never set), "OFF" or "ON".
const char* dim_connText(TconnState s);

// A parameter list as a side keeps it: shared by the side and the threads that
// read it, never changed once made (COM makes a new one), and wiped when the
// last holder lets go, since it may hold KEY=, ZUVA= and PWD= words.
struct TparamList : TopArrOfAnsiString {
  TparamList() = default;
  explicit TparamList(TopArrOfAnsiString words) : TopArrOfAnsiString(std::move(words)) {}
  TparamList(const TparamList&) = delete;
  TparamList& operator=(const TparamList&) = delete;
  ~TparamList();
};
using TlinkParams = std::shared_ptr<const TparamList>;
// A new list of these words (the words are moved in).
TlinkParams dim_makeParams(TopArrOfAnsiString words);

// Control block of one DIM thread (transmit or receive).
struct TrxtxProc {
  std::atomic<int32_t> command{0};   // 0 END, 1 RESET, 2 RUN, 3 ERROR, 4 RECONNECT, 6 RECONNECT BOTH
  std::atomic<int32_t> status{0};    // state acted on in the last pass; 0 = no thread
  std::string inMsg;                 // owning thread only
  std::string outMsg;                // linkMutex; outgoing messages, at most 2000 characters
  std::atomic<int32_t> sleepMs{10};  // 0..1000: the least time between passes that do work
  std::atomic<int32_t> cycles{0};     // pass counter
  std::atomic<int32_t> reconnect{0};  // > 0: failing links may reconnect
};

// The request slot between a side's link and the background process: the
// link posts a command line and waits for its result; the process runs it in
// its next pass and answers. Every request has its own number, so an answer
// that comes after its request was given up is dropped, never taken for the
// answer of a later request.
class TlinkRequestSlot {
 public:
  // Link side. post puts a request in the slot (replacing one given up) and
  // returns its number; result gives the answer once it came; withdraw
  // gives a request up.
  uint64_t post(const std::string& cmd);
  bool result(uint64_t seq, std::string& out);
  void withdraw(uint64_t seq);
  // Process side. take gives the waiting request that nobody took yet;
  // answer stores its result, false (dropped) when the request was given up.
  bool take(uint64_t& seq, std::string& cmd);
  bool answer(uint64_t seq, const std::string& result);
  // A request waits to be taken (read without the lock, for the cheap test).
  bool waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  std::mutex m_;
  uint64_t last_ = 0;  // last number given
  uint64_t seq_ = 0;   // number of the request in the slot, 0 = none
  bool taken_ = false;
  bool answered_ = false;
  std::string cmd_;
  std::string result_;
  std::atomic<bool> waiting_{false};
};

// The compiled form of a log's patterns (built by the links module).
struct TrxtxLogCompiled;

// Settings and hand-over of one data log.
struct TrxtxLog {
  TopArrOfAnsiString patterns;       // linkMutex
  TopArrOfAnsiString hexPatterns;    // linkMutex
  std::vector<int32_t> hexPos;       // linkMutex
  THandover<std::string> save;       // saveHanded / savePending / saveReady
  std::atomic<int32_t> periodSec{60};
  std::atomic<double> lastSave{0.0};
  std::string fileName;              // linkMutex
  std::atomic<int32_t> maxKB{100};
  std::atomic<bool> enabled{false};
  std::atomic<bool> enabledAck{false};
  std::atomic<bool> useRegex{false};
  // The patterns as the filters use them, replaced whole when LOG changes
  // the settings; null until then.
  std::mutex compiledMutex;
  std::shared_ptr<const TrxtxLogCompiled> compiled;  // compiledMutex
  // Size of savePending as last counted by the filter (under the hand-over's
  // producer lock), so the filter can bound it without summing every time.
  size_t pendingSeen = 0;
  size_t pendingBytes = 0;
  // The last attempt to write the file failed and the side's messages tell
  // so (linkMutex); a write that succeeds clears it.
  bool saveFailing = false;
  // After a failed attempt: the monotonic time (clk_monoMs) before which the
  // background process does not try again; 0 when the last one succeeded.
  std::atomic<int64_t> retryAtMs{0};
};

// A connection object (serial port, UDP or TCP socket, ...). The links
// module derives its own classes from it; a "_SHARE_" side holds the other
// side's pointer.
class TdimLink {
 public:
  virtual ~TdimLink() = default;
  // Closes the object now; a call blocked in another thread returns soon.
  virtual void close() {}
  // The descriptor an idle side waits on for input; -1 when none.
  virtual int fd() const { return -1; }
};

// The links module's row of a connection kind (opaque here).
struct TlinkKind;

// One side of a DIM's link.
struct TdimSide {
  TdimSide();
  TdimSide(const TdimSide&) = delete;
  TdimSide& operator=(const TdimSide&) = delete;

  // linkMutex: the connection fields.
  TconnState conn = TconnState::none;
  TlinkParams params;            // never null; replaced whole by COM
  bool share = false;            // word 0 of params is "_SHARE_" (set with params)
  const TlinkKind* row = nullptr;  // the kind the side works with, set when it opens
  std::shared_ptr<TdimLink> link;
  std::string openNote;          // why the last opening made no object ("" when it did)

  TrxtxProc proc;
  TrxtxLog log;
  THandover<std::string> cmd;    // command lines for the background process
  TlinkRequestSlot request;
  std::atomic<double> lastTime{0.0};  // last SMTP batch / mail poll (local time)
  std::atomic<bool> atOk{false};      // modem health

  // Replaces the parameter list (linkMutex held).
  void setParams(TopArrOfAnsiString words);
  const TopArrOfAnsiString& paramList() const { return *params; }
  bool isOn() const { return conn == TconnState::on; }

  // The side's wake token, made on first use (before its thread starts).
  TwakeToken& wakeToken();
  // Makes sure the token has its descriptor (a thread is only started on a
  // token that can wake it): 0, or the errno of the failed attempt.
  int makeWake();
  // Wakes the side's thread, when it has one: a stop, a changed setting or
  // new work for it.
  void wake();

 private:
  std::mutex wakeMutex_;
  std::unique_ptr<TwakeToken> wakeOwner_;
  std::atomic<TwakeToken*> wake_{nullptr};
};
