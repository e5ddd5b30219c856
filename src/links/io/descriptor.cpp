#include "links/io/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "common/wake.h"
#include "links/io/io_address.h"

namespace {

// How often a wait asks the owner's stop test.
constexpr int64_t kStopSliceMs = 100;

std::atomic<uint64_t> gCallers{0};

// A number of the calling thread that no other thread of the program is
// ever given (the system reuses a thread id once its thread has ended, and
// a new thread must not read the error an ended one left).
uint64_t callerId() {
  thread_local const uint64_t id = gCallers.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

}  // namespace

TioDescriptor::TioDescriptor(int notOpenCode) : notOpenCode_(notOpenCode) {}

TioDescriptor::~TioDescriptor() {
  // The derived classes close in their own destructors (beforeClose is
  // theirs); what is left is the descriptor itself.
  if (fd_ >= 0) ::close(fd_);
}

void TioDescriptor::close() {
  // Counted first, so a wait that lists its token after the wake-ups below
  // sees the close when it looks, before it waits.
  closing_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::lock_guard g(waitersMutex_);
    for (TwakeToken* t : waiters_) t->wake();
  }
  {
    std::unique_lock lk(fdMutex_);
    closeLocked();
    closing_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void TioDescriptor::closeLocked() {
  beforeClose();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int TioDescriptor::fd() const {
  std::shared_lock<std::shared_mutex> g(fdMutex_);
  return fd_;
}

bool TioDescriptor::isOpen() const {
  auto lk = ioLock();
  if (lk.owns_lock() && fd_ >= 0) return true;
  setError(notOpenCode_);
  return false;
}

int TioDescriptor::localPort() const {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0) return 0;
  TioAddress a;
  a.len = sizeof a.sa;
  if (::getsockname(fd_, a.raw(), &a.len) != 0) return 0;
  return a.port();
}

const TioDescriptor::ErrSlot* TioDescriptor::slotOf(uint64_t who) const {
  for (const ErrSlot& s : errors_)
    if (s.who == who) return &s;
  return nullptr;
}

int TioDescriptor::lastError() const {
  std::lock_guard g(errMutex_);
  const ErrSlot* s = slotOf(callerId());
  return s ? s->code : 0;
}

std::string TioDescriptor::lastErrorDesc() const {
  std::lock_guard g(errMutex_);
  const ErrSlot* s = slotOf(callerId());
  if (!s) return io_errorText(0);
  std::string t = io_errorText(s->code);
  if (s->code != 0 && !s->detail.empty()) t += ": " + s->detail;
  return t;
}

void TioDescriptor::setError(int code, const std::string& detail) const {
  const uint64_t me = callerId();
  std::lock_guard g(errMutex_);
  ErrSlot* slot = nullptr;
  for (ErrSlot& s : errors_)
    if (s.who == me) slot = &s;
  if (!slot) {
    // A thread's first outcome of no error needs no slot: none reads as 0.
    if (code == 0) return;
    if (errors_.size() < kErrSlots) {
      slot = &errors_.emplace_back();
    } else {
      slot = &*std::min_element(errors_.begin(), errors_.end(),
                                [](const ErrSlot& a, const ErrSlot& b) { return a.written < b.written; });
    }
    slot->who = me;
  }
  slot->code = code;
  slot->detail = detail;
  slot->written = ++errWrites_;
}

std::shared_lock<std::shared_mutex> TioDescriptor::ioLock() const {
  if (closing_.load(std::memory_order_acquire) > 0) return {};
  return std::shared_lock<std::shared_mutex>(fdMutex_);
}

std::shared_lock<std::shared_mutex> TioDescriptor::openLock() {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0) {
    setError(notOpenCode_);
    return {};
  }
  return lk;
}

namespace {

// The token of a thread's waits that were given none: made on the thread's
// first such wait, kept for its life. Only close() wakes it.
TwakeToken* threadToken() {
  thread_local TwakeToken token;
  return token.fd() >= 0 || token.make() == 0 ? &token : nullptr;
}

}  // namespace

TioWait TioDescriptor::waitFd(short events, int64_t deadlineMs, TwakeToken* wake, short* revents) {
  if (closing_.load(std::memory_order_seq_cst) > 0) {
    setError(notOpenCode_);
    return TioWait::closing;
  }
  // First a look without waiting: what is ready now (a datagram the caller
  // saw waiting, a look with no time) needs no token to be woken by.
  {
    pollfd p{fd_, events, 0};
    if (fd_ >= 0 && ::poll(&p, 1, 0) > 0 && p.revents != 0) {
      if (revents) *revents = p.revents;
      return TioWait::ready;
    }
    if (deadlineMs >= 0 && wake_nowMs() >= deadlineMs && !(stop_ && stop_())) {
      setError(kIoErrTimeout);
      return TioWait::timedOut;
    }
  }
  TwakeToken* const given = wake ? wake : stopWake_;
  // Without a token of its own the wait watches the thread's; without any
  // (no descriptor was left for one) it looks for a close every slice.
  TwakeToken* const token = given && given->fd() >= 0 ? given : threadToken();
  const bool sliced = token == nullptr;
  // A wake-up of the owner's token that was not a stop: handed back on return.
  bool workWake = false;
  if (token) {
    std::lock_guard g(waitersMutex_);
    waiters_.push_back(token);
  }
  const auto done = [&](TioWait w) {
    if (token) {
      std::lock_guard g(waitersMutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), token);
      if (it != waiters_.end()) waiters_.erase(it);
    }
    if (workWake) stopWake_->wake();
    return w;
  };
  for (;;) {
    if (closing_.load(std::memory_order_seq_cst) > 0) {
      setError(notOpenCode_);
      return done(TioWait::closing);
    }
    int64_t until = deadlineMs;
    if ((stop_ && !stopWake_) || sliced) {
      const int64_t slice = wake_nowMs() + kStopSliceMs;
      until = until < 0 ? slice : std::min(until, slice);
    }
    short rev = 0;
    const TwakeResult r = wake_waitUntil(fd_, events, token, until, &rev);
    if (closing_.load(std::memory_order_seq_cst) > 0) {
      // A wake-up taken here may have been meant for the thread's work as
      // well as for the close: the token gets it back.
      if (r == TwakeResult::woken && token == given) token->wake();
      setError(notOpenCode_);
      return done(TioWait::closing);
    }
    switch (r) {
      case TwakeResult::ready:
        if (revents) *revents = rev;
        return done(TioWait::ready);
      case TwakeResult::failed:
        setError(errno);
        return done(TioWait::failed);
      case TwakeResult::woken:
        // The thread's own token: only a close wakes it, and this one's is
        // not under way (an earlier close of another descriptor woke it).
        if (token != given) continue;
        if (!wake && !(stop_ && stop_())) {
          workWake = true;
          continue;
        }
        setError(kIoErrStopped);
        return done(TioWait::stopped);
      case TwakeResult::deadline:
        break;
    }
    if (stop_ && stop_()) {
      setError(kIoErrStopped);
      return done(TioWait::stopped);
    }
    if (deadlineMs >= 0 && wake_nowMs() >= deadlineMs) {
      setError(kIoErrTimeout);
      return done(TioWait::timedOut);
    }
  }
}
