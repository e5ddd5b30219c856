// The descriptor base of the link I/O: what a serial port, a datagram socket
// and a stream socket share. It holds the descriptor, the close flag, the
// I/O lock, the last error and the close.
//
// I/O calls hold the I/O lock shared for their whole length; open and close
// take it exclusively. Every wait of the descriptor waits with a wake token
// of its thread (the one the call was given, the owner's, or one the thread
// keeps for waits that have none), and the tokens of the waits under way are
// listed here; close() first wakes each of them, so a call blocked in another
// thread returns at once (with the not-open error) and the close never waits
// on a time-out. The descriptor itself therefore holds no descriptor beside
// its own. Calls that start while a close runs fail at once.
//
// Every wait goes through the one wait of common/wake.h: the descriptor, an
// optional wake token of the calling thread (a woken token ends the call
// with kIoErrStopped and is cleared; the caller then looks at its work) and
// the call's deadline. An owner may also set a stop test, which waits then
// ask every 100 ms.
//
// The error state (code and an optional detail text) is kept for each
// calling thread on its own: a call records its outcome where only the
// thread that made it reads it, so on a descriptor that two threads share
// (a sending and a receiving side) one thread's calls never see the other's
// errors or time-outs. A caller judges a call by its return value first and
// reads lastError/lastErrorDesc, in the same thread, for the reason.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dim/dim_store.h"
#include "links/io/io_error.h"

class TwakeToken;

using TioStop = std::function<bool()>;

enum class TioWait { ready, timedOut, stopped, closing, failed };

class TioDescriptor : public TdimLink {
 public:
  // notOpenCode is the error of a call on a closed descriptor.
  explicit TioDescriptor(int notOpenCode);
  ~TioDescriptor() override;
  TioDescriptor(const TioDescriptor&) = delete;
  TioDescriptor& operator=(const TioDescriptor&) = delete;

  // Closes the descriptor (see above); safe from any thread, any number of
  // times. Later calls fail with the not-open error until it is opened again.
  void close() override;
  // False (with the not-open error recorded for the caller, as a call on a
  // closed descriptor records it) once closed.
  bool isOpen() const;
  // The descriptor (-1 when closed), for an idle side's wait on input beside
  // its wake token. Safe from any thread.
  int fd() const override;
  // The bound local port of a socket (0 when not bound or not a socket).
  int localPort() const;

  // The outcome of the calling thread's last call on this descriptor:
  // 0 = no error (also before the thread made any call); else an errno
  // value or a kIoErr code.
  int lastError() const;
  // The text of lastError, with the detail behind ": " when there is one.
  std::string lastErrorDesc() const;
  // Clears the calling thread's error.
  void resetLastError() { setError(0); }

  // A test the waits ask while it is set; true ends the wait
  // (kIoErrStopped). With the owning thread's wake token (a stop wakes it)
  // the test is asked whenever the token wakes, and a call given no token
  // of its own watches that one: a wake-up for new work lets the call go on
  // and is given back to the token when the call returns, so the thread's
  // next wait sees it. Without a token the test is asked every 100 ms. Set
  // by the owning thread only, before its calls.
  void setStop(TioStop stop, TwakeToken* stopWake = nullptr) {
    stop_ = std::move(stop);
    stopWake_ = stop_ ? stopWake : nullptr;
  }

  // The descriptor itself (-1 when closed), for an event loop that waits on
  // several at once. The owner's thread only.
  int descriptor() const { return fd_; }

 protected:
  // The lock of an I/O call; not owned (the call fails) while a close runs.
  std::shared_lock<std::shared_mutex> ioLock() const;
  // The I/O lock when the descriptor is open; else not owned, with the
  // not-open error recorded.
  std::shared_lock<std::shared_mutex> openLock();
  // The exclusive lock under which a call opens (sets fd_) or replaces the
  // descriptor; closeLocked closes the one that is open.
  std::unique_lock<std::shared_mutex> exclusiveLock() { return std::unique_lock(fdMutex_); }
  void closeLocked();
  // Waits under the I/O lock for events on fd_ until deadlineMs (wake_nowMs;
  // < 0: no deadline), the wake token, the stop test or a close. The error
  // is set for every outcome but ready (timedOut: kIoErrTimeout).
  TioWait waitFd(short events, int64_t deadlineMs, TwakeToken* wake, short* revents = nullptr);

  // Records the outcome of the calling thread's call.
  void setError(int code, const std::string& detail = {}) const;
  void setOk() { setError(0); }
  // Run under the exclusive lock just before the descriptor is closed.
  virtual void beforeClose() {}

  int fd_ = -1;

 private:
  const int notOpenCode_;
  TioStop stop_;
  TwakeToken* stopWake_ = nullptr;
  std::atomic<int> closing_{0};  // closes under way
  mutable std::shared_mutex fdMutex_;
  // The tokens the waits under way wait with (one entry per wait), woken by
  // close().
  std::mutex waitersMutex_;
  std::vector<TwakeToken*> waiters_;
  // The error of each thread that called: a few slots, the least recently
  // written one given to a new thread when all are taken.
  struct ErrSlot {
    uint64_t who = 0;  // the thread's own number (see descriptor.cpp)
    int code = 0;
    std::string detail;
    uint64_t written = 0;
  };
  static constexpr size_t kErrSlots = 8;
  const ErrSlot* slotOf(uint64_t who) const;
  mutable std::mutex errMutex_;
  mutable std::vector<ErrSlot> errors_;
  mutable uint64_t errWrites_ = 0;
};
