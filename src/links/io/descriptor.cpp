#include "links/io/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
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

TioDescriptor::TioDescriptor(int notOpenCode) : notOpenCode_(notOpenCode) {
  latch_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TioDescriptor::~TioDescriptor() {
  // The derived classes close in their own destructors (beforeClose is
  // theirs); what is left is the descriptor itself.
  if (fd_ >= 0) ::close(fd_);
  if (latch_ >= 0) ::close(latch_);
}

void TioDescriptor::close() {
  closing_.fetch_add(1, std::memory_order_acq_rel);
  const uint64_t one = 1;
  if (latch_ >= 0 && ::write(latch_, &one, sizeof one) < 0) {
    // A full counter still leaves the latch raised.
  }
  {
    std::unique_lock lk(fdMutex_);
    closeLocked();
    // The last close under way lowers the latch; each one raised it after
    // counting itself, so none is lowered before its close has run.
    uint64_t v = 0;
    if (latch_ >= 0 && closing_.load(std::memory_order_acquire) == 1 && ::read(latch_, &v, sizeof v) < 0) {
      // Not raised: nothing to lower.
    }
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

TioWait TioDescriptor::waitFd(short events, int64_t deadlineMs, TwakeToken* wake, short* revents) {
  TwakeToken* const token = wake ? wake : stopWake_;
  // A wake-up of the owner's token that was not a stop: handed back on return.
  bool workWake = false;
  const auto done = [&](TioWait w) {
    if (workWake) stopWake_->wake();
    return w;
  };
  for (;;) {
    int64_t until = deadlineMs;
    if (stop_ && !stopWake_) {
      const int64_t slice = wake_nowMs() + kStopSliceMs;
      until = until < 0 ? slice : std::min(until, slice);
    }
    short rev = 0;
    const TwakeResult r = wake_waitUntilLatched(fd_, events, token, latch_, until, &rev);
    if (closing_.load(std::memory_order_acquire) > 0) {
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
