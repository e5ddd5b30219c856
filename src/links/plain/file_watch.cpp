// The program's one folder watch for the FILE receive sides (file_watch.h).
#include "links/plain/file_watch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "common/datetime.h"
#include "common/thread.h"
#include "common/wake.h"

namespace {

// The watcher looks at every folder's identity this often, whatever happens.
constexpr int64_t kCheckEveryMs = 500;
// A side whose watcher thread could not start tries again this often.
constexpr int64_t kRetryEveryMs = 1000;

// The events a side cares for, all about names in its folder, and those
// about the folder itself. IN_IGNORED, IN_UNMOUNT and IN_Q_OVERFLOW come
// without asking. Opens and closes tell whether a mailbox made in place has
// a writer.
constexpr uint32_t kEvents = IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO | IN_MOVED_FROM |
                             IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// Events that change nothing in the folder.
constexpr uint32_t kReadEvents = IN_OPEN | IN_CLOSE_NOWRITE;

// The statfs types of local file systems (linux/magic.h and the file
// systems' own sources): ext2/3/4, XFS, Btrfs, tmpfs, ramfs, F2FS, JFS,
// ReiserFS, NILFS, ZFS, bcachefs, overlay, FAT, exFAT, NTFS (ntfs, ntfs3),
// HFS+, UDF, ISO 9660, SquashFS, EROFS.
const std::vector<int64_t> kBuiltInLocal = {
    0xEF53,     0x58465342, 0x9123683E, 0x01021994, 0x858458F6, 0xF2F52010, 0x3153464A,
    0x52654973, 0x3434,     0x2FC12FC1, 0xCA451A4E, 0x794C7630, 0x4D44,     0x2011BAB0,
    0x5346544E, 0x7366746E, 0x482B,     0x15013346, 0x9660,     0x73717368, 0xE0F5E1E2,
};

std::atomic<uint64_t> sideWakeups{0};

struct Tidentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t fsType = 0;
  bool operator==(const Tidentity& o) const { return dev == o.dev && ino == o.ino && fsType == o.fsType; }
};

// The folder the path names now, when it is a folder.
bool identityOf(const std::string& folder, Tidentity& id) {
  struct stat st;
  struct statfs fs;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.fsType = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
  return true;
}

// What the events told of the mailbox's name since it last changed hands.
enum class Tbox : uint8_t {
  plain,    // nothing in the way: moved into place, closed by its writer, or gone
  made,     // made in place, and no open of it told yet
  held,     // made in place and open, as far as the events tell
  unknown,  // events were lost: nothing is known of a writer
};

}  // namespace

// One side's subscription. The fields are the watcher's, under its mutex;
// the two atomics are read by the side without it.
struct TfileSub {
  std::string folder;
  std::string name;
  std::weak_ptr<TdimH> dim;
  bool closed = false;
  int wd = -1;
  Tidentity id;
  uint64_t tries = 0;  // attempts to make the watch: a later one wins
  int opens = 0;       // opens told of the mailbox made in place, not yet closed
  bool look = false;   // the watcher is to look at the folder's identity
  std::atomic<bool> watching{false};
  std::atomic<Tbox> box{Tbox::plain};
};

namespace {

class Twatcher {
 public:
  void add(const std::shared_ptr<TfileSub>& s) {
    {
      std::lock_guard g(m_);
      subs_.push_back(s);
      startThread();
    }
    watchNow(s);
    // The thread looks at the folders from now on.
    token_.wake();
  }
  void remove(const std::shared_ptr<TfileSub>& s) {
    std::lock_guard g(m_);
    if (s->closed) return;
    s->closed = true;
    unwatch(*s);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }
  // Where the thread could not be started: tries both again.
  void retry(const std::shared_ptr<TfileSub>& s) {
    {
      std::lock_guard g(m_);
      if (threadUp_ || s->closed) return;
      startThread();
      if (!threadUp_) return;
    }
    watchNow(s);
    token_.wake();
  }
  // Takes the events that wait now, on the caller's thread.
  void sync() {
    std::vector<TdimPtr> wake;
    bool look;
    {
      std::lock_guard g(m_);
      look = drain(wake);
    }
    wakeSides(wake);
    // The folders those events concern are the thread's to look at.
    if (look) token_.wake();
  }
  void setLocal(std::vector<int64_t> types) {
    std::lock_guard g(m_);
    local_ = std::move(types);
  }
  void hold(bool held) {
    held_.store(held);
    token_.wake();
  }

 private:
  bool isLocal(int64_t type) const { return std::find(local_.begin(), local_.end(), type) != local_.end(); }

  // The thread waits on its token; without one it is not started (the sides
  // then look at every pass and try again, which makes the token again).
  void startThread() {
    if (threadUp_ || token_.make() != 0) return;
    threadUp_ = thr_startDetached([this] { run(); });
  }

  void unref(int wd) {
    auto it = refs_.find(wd);
    if (it == refs_.end()) return;
    if (--it->second > 0) return;
    refs_.erase(it);
    if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
  }
  void forget(TfileSub& s) {
    s.wd = -1;
    ++s.tries;
    s.opens = 0;
    s.watching.store(false);
    s.box.store(Tbox::plain);
  }
  void unwatch(TfileSub& s) {
    if (s.wd >= 0) unref(s.wd);
    forget(s);
  }

  // Makes the side's watch when its folder is there, on a local file system,
  // and the path named the same folder before and after the watch was added.
  // Called without the lock; the identities are looked at outside it.
  bool watchNow(const std::shared_ptr<TfileSub>& s) {
    Tidentity before, after;
    const bool there = identityOf(s->folder, before);
    uint64_t tries;
    int wd;
    {
      std::lock_guard g(m_);
      if (s->closed) return false;
      unwatch(*s);
      tries = s->tries;
      if (!threadUp_ || !there || !isLocal(before.fsType)) return false;
      if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) return false;
      wd = ::inotify_add_watch(fd_, s->folder.c_str(), kEvents);
      if (wd < 0) return false;
      // Its events are the side's from now on.
      ++refs_[wd];
      s->wd = wd;
    }
    const bool same = identityOf(s->folder, after) && after == before;
    std::lock_guard g(m_);
    // Another attempt (or the watch's loss) came meanwhile: that one counts.
    if (s->closed || s->tries != tries || s->wd != wd) return false;
    if (!same) {
      unwatch(*s);
      return false;
    }
    s->id = after;
    s->watching.store(true);
    return true;
  }

  // Whether the side's watch is still the one its path needs; makes it
  // again when not. True when the side must look (its watch changed or
  // came). Called without the lock.
  bool check(const std::shared_ptr<TfileSub>& s) {
    Tidentity now;
    const bool there = identityOf(s->folder, now);
    bool was;
    {
      std::lock_guard g(m_);
      if (s->closed) return false;
      was = s->watching.load();
      if (was && there && now == s->id && isLocal(now.fsType)) return false;
    }
    const bool made = watchNow(s);
    return was || made;
  }

  static void wakeLater(TfileSub& s, std::vector<TdimPtr>& wake) {
    if (TdimPtr d = s.dim.lock()) wake.push_back(std::move(d));
  }
  // Outside the lock: a DIM whose last holder is this list goes here, and
  // its side's close comes back to remove().
  static void wakeSides(std::vector<TdimPtr>& wake) {
    for (auto& d : wake) {
      d->rx().wake();
      sideWakeups.fetch_add(1, std::memory_order_relaxed);
    }
    wake.clear();
  }

  // One event about the side's own name.
  static void onName(TfileSub& s, uint32_t mask, std::vector<TdimPtr>& wake) {
    const Tbox box = s.box.load();
    if (mask & IN_CREATE) {
      // Made in place: its first open, when one is told, is its writer's.
      s.opens = 0;
      s.box.store(mask & IN_ISDIR ? Tbox::plain : Tbox::made);
      wakeLater(s, wake);
    } else if (mask & IN_OPEN) {
      if (box == Tbox::made || box == Tbox::held) {
        ++s.opens;
        s.box.store(Tbox::held);
      }
    } else if (mask & IN_CLOSE_NOWRITE) {
      // A reader's close: the last one leaves a file without a writer.
      if (box == Tbox::held && --s.opens <= 0) {
        s.opens = 0;
        s.box.store(Tbox::plain);
        wakeLater(s, wake);
      }
    } else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
      s.opens = 0;
      s.box.store(Tbox::plain);
      wakeLater(s, wake);
    } else if (mask & IN_ATTRIB) {
      // A mailbox that could not be taken may be takeable now.
      wakeLater(s, wake);
    } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
      // Gone (taken, as a rule): nothing to look at.
      s.opens = 0;
      s.box.store(Tbox::plain);
    }
  }

  // Takes the events that wait (under the lock); the sides to wake are added
  // to wake. True when a folder's identity is to be looked at (the sides'
  // look flags say which).
  bool drain(std::vector<TdimPtr>& wake) {
    if (fd_ < 0 || held_.load()) return false;
    alignas(inotify_event) char buf[8192];
    bool look = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* evName = buf + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          // Events were lost for want of queue room: nothing is known of any
          // writer, every side looks, and every folder is looked at.
          for (auto& s : subs_) {
            s->opens = 0;
            s->box.store(Tbox::unknown);
            s->look = true;
            wakeLater(*s, wake);
          }
          look = true;
          continue;
        }
        if (ev.mask & IN_IGNORED) {
          // The kernel took the watch away (folder removed, file system
          // unmounted): its number is no longer ours. The side looks at
          // every pass until its watch is made again (at once, when its path
          // names a folder now).
          refs_.erase(ev.wd);
          for (auto& s : subs_)
            if (s->wd == ev.wd) {
              forget(*s);
              s->look = true;
              look = true;
              wakeLater(*s, wake);
            }
          continue;
        }
        const bool named = !(ev.mask & kFolderEvents) && ev.len > 0;
        const size_t len = named ? strnlen(evName, ev.len) : 0;
        for (auto& s : subs_) {
          if (s->wd != ev.wd) continue;
          // Every change is followed by a look at the identity of the
          // folder it concerns.
          if (!(ev.mask & kReadEvents)) {
            s->look = true;
            look = true;
          }
          if (named && s->name.size() == len && s->name.compare(0, len, evName, len) == 0) onName(*s, ev.mask, wake);
        }
      }
    }
    return look;
  }

  void pass(int64_t& nextCheck) {
    int fd;
    bool any;
    {
      std::lock_guard g(m_);
      fd = held_.load() ? -1 : fd_;
      any = !subs_.empty();
    }
    // A wait always has an end or something that ends it.
    int64_t deadline = any ? nextCheck : -1;
    if (deadline < 0 && token_.fd() < 0) deadline = wake_nowMs() + kCheckEveryMs;
    const TwakeResult r = wake_waitUntil(fd, POLLIN, &token_, deadline);
    // A wait the system refused is not asked again at once.
    if (r == TwakeResult::failed) wake_waitUntil(-1, 0, nullptr, wake_nowMs() + kCheckEveryMs);
    std::vector<TdimPtr> wake;
    std::vector<std::shared_ptr<TfileSub>> look;
    {
      std::lock_guard g(m_);
      if (r == TwakeResult::ready) drain(wake);
      const int64_t now = wake_nowMs();
      const bool all = now >= nextCheck || !any;
      if (all) nextCheck = now + kCheckEveryMs;
      for (auto& s : subs_)
        if (all || s->look) {
          s->look = false;
          look.push_back(s);
        }
    }
    for (auto& s : look)
      if (check(s)) wakeLater(*s, wake);
    wakeSides(wake);
  }

  void run() {
    int64_t nextCheck = wake_nowMs() + kCheckEveryMs;
    for (;;) {
      try {
        pass(nextCheck);
      } catch (...) {
        // No room for what a pass needs (memory, as a rule): the next pass
        // comes after a check period, and looks at every folder.
        wake_waitUntil(-1, 0, nullptr, wake_nowMs() + kCheckEveryMs);
        nextCheck = wake_nowMs();
      }
    }
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<TfileSub>> subs_;
  std::map<int, int> refs_;  // watch number -> subscriptions on it
  std::vector<int64_t> local_ = kBuiltInLocal;
  int fd_ = -1;
  bool threadUp_ = false;
  std::atomic<bool> held_{false};
  TwakeToken token_;
};

// Made once and never freed: the detached watcher thread uses it to the end.
Twatcher& watcher() {
  static Twatcher* w = new Twatcher;
  return *w;
}

}  // namespace

std::string filewatch_folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string filewatch_nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TfileWatch::TfileWatch(const TdimPtr& dim, const std::string& mailboxPath) : sub_(std::make_shared<TfileSub>()) {
  sub_->folder = filewatch_folderOf(mailboxPath);
  sub_->name = filewatch_nameOf(mailboxPath);
  sub_->dim = dim;
  if (!mailboxPath.empty() && !sub_->name.empty()) watcher().add(sub_);
}

TfileWatch::~TfileWatch() { close(); }

void TfileWatch::close() { watcher().remove(sub_); }

bool TfileWatch::watching() const { return sub_->watching.load(); }

bool TfileWatch::mayTake(const std::string& path, int64_t& nextPassMs) {
  Tbox box = sub_->box.load();
  if (box == Tbox::plain) return true;
  struct stat st;
  // Anything but a regular file is the reader's to tell about.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (box == Tbox::made) {
    // Every open told before the look above is known now: a writer whose
    // bytes the look saw had opened the file before writing them.
    watcher().sync();
    box = sub_->box.load();
    if (box == Tbox::plain) return true;
  }
  if (box == Tbox::made) {
    // No writer opened it here: whole when it came (a link, or bytes that
    // no open of this name wrote), or a link to a file of another name.
    struct stat lst;
    if (st.st_size > 0 || st.st_nlink > 1 || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) return true;
  }
  Tseen now;
  now.ino = st.st_ino;
  now.size = st.st_size;
  now.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  now.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  const int64_t ms = clk_monoMs();
  if (!(now == seen_)) {
    seen_ = now;
    seenSinceMs_ = ms;
  }
  // An empty file its writer holds open waits for the close, which wakes
  // the side.
  if (box == Tbox::held && now.size == 0) return false;
  // A writer that went quiet for a while is taken to be done (it may never
  // close, or its close may not be told), and so is a file nothing is known of.
  if (ms - seenSinceMs_ >= kSettleMs) return true;
  nextPassMs = seenSinceMs_ + kSettleMs;
  return false;
}

void TfileWatch::retry() {
  const int64_t now = wake_nowMs();
  if (lastRetryMs_ >= 0 && now - lastRetryMs_ < kRetryEveryMs) return;
  lastRetryMs_ = now;
  watcher().retry(sub_);
}

void filewatch_setLocalTypes(std::vector<int64_t> types) { watcher().setLocal(std::move(types)); }

void filewatch_resetLocalTypes() { watcher().setLocal(kBuiltInLocal); }

uint64_t filewatch_sideWakeups() { return sideWakeups.load(); }

void filewatch_holdEvents(bool held) { watcher().hold(held); }
