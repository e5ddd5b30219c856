// A hand-over between two threads: the producer appends to its own pending
// array; when the ready flag is clear it moves the whole pending array into
// the shared array and sets the flag (release). The consumer, after seeing the
// flag (acquire), takes every line, empties the shared array and clears the
// flag; it then also takes the producer's pending items under its lock.
// Items the consumer gives back go in front of all that was not taken.
#pragma once
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

template <typename T = std::string>
class THandover {
 public:
  // Producer side. With several producers their appends are serialised.
  // True when the items were handed over as a new batch (the ready flag was
  // clear and is now set); false when they wait behind the batch the
  // consumer has not taken yet, and leave with it.
  bool put(T item) {
    std::lock_guard<std::mutex> g(prodMutex_);
    pending_.push_back(std::move(item));
    return flushLocked();
  }
  bool putAll(std::vector<T> items) {
    std::lock_guard<std::mutex> g(prodMutex_);
    for (auto& i : items) pending_.push_back(std::move(i));
    return flushLocked();
  }
  // Producer: try to hand the pending items over (call each pass).
  void flush() {
    std::lock_guard<std::mutex> g(prodMutex_);
    flushLocked();
  }
  // Consumer: takes everything that has been handed over, then what the
  // producer still holds (under its lock), so a producer that stopped
  // before it could hand over its last items loses none of them.
  std::vector<T> take() {
    std::lock_guard<std::mutex> c(consMutex_);
    std::vector<T> out;
    takeShared(out);
    std::lock_guard<std::mutex> g(prodMutex_);
    // A hand-over the producer finished while this waited for its lock holds
    // older items than its pending array.
    takeShared(out);
    if (!pending_.empty()) {
      if (out.empty()) {
        out.swap(pending_);
      } else {
        out.insert(out.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
      }
    }
    return out;
  }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Number of items handed over and not yet taken (any thread).
  size_t handedCount() const { return handed_.load(std::memory_order_acquire); }
  size_t pendingCount() {
    std::lock_guard<std::mutex> g(prodMutex_);
    return pending_.size();
  }
  // Drops everything, also while producer and consumer are at work (EMPTYQ,
  // a reset): both locks are held, so no take runs meanwhile and the ready
  // flag can be cleared with the arrays.
  void clear() {
    std::lock_guard<std::mutex> c(consMutex_);
    std::lock_guard<std::mutex> g(prodMutex_);
    pending_.clear();
    shared_.clear();
    handed_.store(0, std::memory_order_release);
    ready_.store(false, std::memory_order_release);
  }
  // Consumer: puts items it took and could not deal with back in front of
  // everything not taken yet, so the next take returns them first and the
  // order of the items stays the order they were put. A batch the producer
  // handed over meanwhile stays handed over (the flag set) with the items
  // ahead of it; otherwise the items wait with the producer's pending ones
  // and are handed over at once.
  void giveBack(std::vector<T> items) {
    if (items.empty()) return;
    std::lock_guard<std::mutex> c(consMutex_);
    std::lock_guard<std::mutex> g(prodMutex_);
    std::vector<T>& behind = ready_.load(std::memory_order_acquire) ? shared_ : pending_;
    items.insert(items.end(), std::make_move_iterator(behind.begin()), std::make_move_iterator(behind.end()));
    behind.swap(items);
    if (&behind == &shared_) handed_.store(shared_.size(), std::memory_order_release);
    else flushLocked();
  }
  // Producer side access to the pending array (caps, "..." markers).
  template <typename F>
  void withPending(F f) {
    std::lock_guard<std::mutex> g(prodMutex_);
    f(pending_);
    flushLocked();
  }

 private:
  // Appends the handed-over items (consumer lock held).
  void takeShared(std::vector<T>& out) {
    if (!ready_.load(std::memory_order_acquire)) return;
    if (out.empty()) {
      out.swap(shared_);
    } else {
      out.insert(out.end(), std::make_move_iterator(shared_.begin()), std::make_move_iterator(shared_.end()));
    }
    shared_.clear();
    handed_.store(0, std::memory_order_release);
    ready_.store(false, std::memory_order_release);
  }
  bool flushLocked() {
    if (pending_.empty() || ready_.load(std::memory_order_acquire)) return false;
    shared_.swap(pending_);
    pending_.clear();
    handed_.store(shared_.size(), std::memory_order_release);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  std::mutex consMutex_;
  std::mutex prodMutex_;
  std::vector<T> pending_;
  std::vector<T> shared_;
  std::atomic<bool> ready_{false};
  std::atomic<size_t> handed_{0};
};
