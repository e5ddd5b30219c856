/*
 * Implements the helpers of one DIM side: the text of its connection state, a parameter list that
 * zeroes its words when freed, a numbered request slot the link and background process trade
 * commands through, and a wake token made on first use. The slot's calls run post, take, answer,
 * then result or withdraw, each under the slot's mutex.
 */
#include "dim/dim_side.h"

const char* dim_connText(TconnState s) {
  switch (s) {
    case TconnState::on: return "ON";
    case TconnState::off: return "OFF";
    default: return "";
  }
}

TparamList::~TparamList() {
  // Key and password words must not linger in freed blocks.
  for (auto& w : *this)
    for (auto& c : w) c = 0;
}

TlinkParams dim_makeParams(TopArrOfAnsiString words) { return std::make_shared<const TparamList>(std::move(words)); }

// ---- request slot

uint64_t TlinkRequestSlot::post(const std::string& cmd) {
  std::lock_guard<std::mutex> g(m_);
  // Numbers start at 1 and only grow, so 0 can mark an empty slot and an answer to a given-up
  // request never matches a later one.
  seq_ = ++last_;
  taken_ = false;
  answered_ = false;
  cmd_ = cmd;
  result_.clear();
  waiting_.store(true, std::memory_order_release);
  return seq_;
}

bool TlinkRequestSlot::result(uint64_t seq, std::string& out) {
  std::lock_guard<std::mutex> g(m_);
  if (seq != seq_ || !answered_) return false;
  out = std::move(result_);
  result_.clear();
  // Emptying the slot makes a second result call with the same number return false.
  seq_ = 0;
  return true;
}

void TlinkRequestSlot::withdraw(uint64_t seq) {
  std::lock_guard<std::mutex> g(m_);
  if (seq != seq_) return;
  seq_ = 0;
  cmd_.clear();
  result_.clear();
  waiting_.store(false, std::memory_order_release);
}

bool TlinkRequestSlot::take(uint64_t& seq, std::string& cmd) {
  std::lock_guard<std::mutex> g(m_);
  // Cleared even when nothing is taken, so waiting() stops reporting a request already taken or
  // withdrawn.
  waiting_.store(false, std::memory_order_release);
  if (seq_ == 0 || taken_) return false;
  taken_ = true;
  seq = seq_;
  cmd.swap(cmd_);
  cmd_.clear();
  return true;
}

bool TlinkRequestSlot::answer(uint64_t seq, const std::string& result) {
  std::lock_guard<std::mutex> g(m_);
  if (seq != seq_ || answered_) return false;
  result_ = result;
  answered_ = true;
  return true;
}

// ---- side

TdimSide::TdimSide() : params(dim_makeParams({})) {}

void TdimSide::setParams(TopArrOfAnsiString words) {
  // A first word of "_share_" sets share, since it is upper-cased before the test; an empty list
  // clears it.
  share = !words.empty() && str_upper(words[0]) == "_SHARE_";
  params = dim_makeParams(std::move(words));
}

TwakeToken& TdimSide::wakeToken() {
  // Once the token exists it is returned without the lock; the mutex lets only one caller create
  // it.
  if (TwakeToken* t = wake_.load(std::memory_order_acquire)) return *t;
  std::lock_guard<std::mutex> g(wakeMutex_);
  if (!wakeOwner_) {
    wakeOwner_ = std::make_unique<TwakeToken>();
    wake_.store(wakeOwner_.get(), std::memory_order_release);
  }
  return *wakeOwner_;
}

int TdimSide::makeWake() {
  TwakeToken& t = wakeToken();
  // Taken so two callers never run make on the token at once.
  std::lock_guard<std::mutex> g(wakeMutex_);
  return t.make();
}

void TdimSide::wake() {
  if (TwakeToken* t = wake_.load(std::memory_order_acquire)) t->wake();
}
