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

}  // namespace

TioDescriptor::TioDescriptor(int notOpenCode) : notOpenCode_(notOpenCode), error_(0) {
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
  return lk.owns_lock() && fd_ >= 0;
}

int TioDescriptor::localPort() const {
  auto lk = ioLock();
  if (!lk.owns_lock() || fd_ < 0) return 0;
  TioAddress a;
  a.len = sizeof a.sa;
  if (::getsockname(fd_, a.raw(), &a.len) != 0) return 0;
  return a.port();
}

int TioDescriptor::lastError() const {
  std::lock_guard g(errMutex_);
  return error_;
}

std::string TioDescriptor::lastErrorDesc() const {
  std::lock_guard g(errMutex_);
  std::string t = io_errorText(error_);
  if (error_ != 0 && !detail_.empty()) t += ": " + detail_;
  return t;
}

void TioDescriptor::setError(int code, const std::string& detail) {
  std::lock_guard g(errMutex_);
  error_ = code;
  detail_ = detail;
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
