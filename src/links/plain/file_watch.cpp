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
// without asking.
constexpr uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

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

}  // namespace

// One side's subscription. The fields are the watcher's, under its mutex;
// the two flags are read by the side without it.
struct TfileSub {
  std::string folder;
  std::string name;
  std::weak_ptr<TdimH> dim;
  bool closed = false;
  int wd = -1;
  Tidentity id;
  std::atomic<bool> watching{false};
  std::atomic<bool> writing{false};
};

namespace {

class Twatcher {
 public:
  void add(const std::shared_ptr<TfileSub>& s) {
    std::lock_guard g(m_);
    subs_.push_back(s);
    startThread();
    makeWatch(*s);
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
    std::lock_guard g(m_);
    if (threadUp_ || s->closed) return;
    startThread();
    makeWatch(*s);
    token_.wake();
  }
  void setLocal(std::vector<int64_t> types) {
    std::lock_guard g(m_);
    local_ = std::move(types);
  }
  std::vector<int64_t> local() const {
    std::lock_guard g(m_);
    return local_;
  }

 private:
  bool isLocal(int64_t type) const { return std::find(local_.begin(), local_.end(), type) != local_.end(); }

  void startThread() {
    if (threadUp_) return;
    threadUp_ = thr_startDetached([this] { run(); });
  }

  void unref(int wd) {
    auto it = refs_.find(wd);
    if (it == refs_.end()) return;
    if (--it->second > 0) return;
    refs_.erase(it);
    if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
  }
  void unwatch(TfileSub& s) {
    if (s.wd >= 0) unref(s.wd);
    s.wd = -1;
    s.watching.store(false);
    s.writing.store(false);
  }

  // Makes the side's watch when its folder is there, on a local file system,
  // and the path named the same folder before and after the watch was added.
  bool makeWatch(TfileSub& s) {
    unwatch(s);
    if (!threadUp_) return false;
    Tidentity before, after;
    if (!identityOf(s.folder, before) || !isLocal(before.fsType)) return false;
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    const int wd = ::inotify_add_watch(fd_, s.folder.c_str(), kEvents);
    if (wd < 0) return false;
    ++refs_[wd];
    if (!identityOf(s.folder, after) || !(after == before)) {
      unref(wd);
      return false;
    }
    s.wd = wd;
    s.id = after;
    s.watching.store(true);
    return true;
  }

  // Whether the side's watch is still the one its path needs; makes it
  // again when not. True when the side must look (its watch changed).
  bool check(TfileSub& s) {
    if (s.watching.load()) {
      Tidentity now;
      if (identityOf(s.folder, now) && now == s.id && isLocal(now.fsType)) return false;
      makeWatch(s);
      return true;
    }
    return makeWatch(s);
  }

  void wakeLater(TfileSub& s, std::vector<TdimPtr>& wake) {
    if (TdimPtr d = s.dim.lock()) wake.push_back(std::move(d));
  }

  // Takes the events that wait; the sides to wake are added to wake.
  void drain(std::vector<TdimPtr>& wake) {
    alignas(inotify_event) char buf[8192];
    std::vector<int> touched;
    std::vector<TfileSub*> lost;
    bool overflow = false;
    for (;;) {
      const ssize_t n = fd_ >= 0 ? ::read(fd_, buf, sizeof buf) : -1;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* evName = buf + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        if (std::find(touched.begin(), touched.end(), ev.wd) == touched.end()) touched.push_back(ev.wd);
        if (ev.mask & IN_IGNORED) {
          // The kernel took the watch away (folder removed, file system
          // unmounted): its number is no longer ours.
          refs_.erase(ev.wd);
          for (auto& s : subs_)
            if (s->wd == ev.wd) {
              s->wd = -1;
              s->watching.store(false);
              s->writing.store(false);
              lost.push_back(s.get());
            }
          continue;
        }
        if (ev.mask & kFolderEvents || ev.len == 0) continue;
        const size_t len = strnlen(evName, ev.len);
        for (auto& s : subs_) {
          if (s->wd != ev.wd || s->name.size() != len || s->name.compare(0, len, evName, len) != 0) continue;
          if (ev.mask & IN_CREATE) {
            // Made in place: taken once written and closed, or once it has
            // not changed for a while.
            if (!(ev.mask & IN_ISDIR)) s->writing.store(true);
            wakeLater(*s, wake);
          } else if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
            s->writing.store(false);
            wakeLater(*s, wake);
          } else if (ev.mask & IN_ATTRIB) {
            // A mailbox that could not be taken may be takeable now.
            wakeLater(*s, wake);
          } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            // Gone (taken, as a rule): nothing to look at.
            s->writing.store(false);
          }
        }
      }
    }
    // A side whose watch the kernel took away looks at every pass until its
    // watch is made again (at once, when its path names a folder now).
    for (TfileSub* s : lost) {
      makeWatch(*s);
      wakeLater(*s, wake);
    }
    // Every event is followed by a look at the identity of the folders it
    // concerns; events lost for want of queue room send every side to look.
    for (auto& s : subs_) {
      const bool hit = s->wd >= 0 && std::find(touched.begin(), touched.end(), s->wd) != touched.end();
      if ((overflow || hit) && (check(*s) || overflow)) wakeLater(*s, wake);
    }
  }

  void run() {
    int64_t nextCheck = wake_nowMs() + kCheckEveryMs;
    for (;;) {
      int fd;
      bool any;
      {
        std::lock_guard g(m_);
        fd = fd_;
        any = !subs_.empty();
      }
      const TwakeResult r = wake_waitUntil(fd, POLLIN, &token_, any ? nextCheck : -1);
      std::vector<TdimPtr> wake;
      {
        std::lock_guard g(m_);
        if (r == TwakeResult::ready) drain(wake);
        const int64_t now = wake_nowMs();
        if (now >= nextCheck || !any) {
          for (auto& s : subs_)
            if (check(*s)) wakeLater(*s, wake);
          nextCheck = now + kCheckEveryMs;
        }
      }
      // Outside the lock: a DIM whose last holder is this list goes here,
      // and its side's close comes back to remove().
      for (auto& d : wake) {
        d->rx().wake();
        sideWakeups.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<TfileSub>> subs_;
  std::map<int, int> refs_;  // watch number -> subscriptions on it
  std::vector<int64_t> local_ = kBuiltInLocal;
  int fd_ = -1;
  bool threadUp_ = false;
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

bool TfileWatch::writing() const { return sub_->writing.load(); }

bool TfileWatch::mayTake(const std::string& path, int64_t& nextPassMs) {
  if (!writing()) return true;
  struct stat st;
  // Anything but a regular file is the reader's to tell about.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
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
  // A writer that went quiet for a while is taken to be done (it may never
  // close, or its close may not be told); an empty file waits for its close.
  if (now.size > 0 && ms - seenSinceMs_ >= kSettleMs) return true;
  nextPassMs = (now.size > 0 ? seenSinceMs_ : ms) + kSettleMs;
  return false;
}

void TfileWatch::retry() {
  const int64_t now = wake_nowMs();
  if (lastRetryMs_ >= 0 && now - lastRetryMs_ < kRetryEveryMs) return;
  lastRetryMs_ = now;
  watcher().retry(sub_);
}

std::vector<int64_t> filewatch_localTypes() { return watcher().local(); }

void filewatch_setLocalTypes(std::vector<int64_t> types) { watcher().setLocal(std::move(types)); }

void filewatch_resetLocalTypes() { watcher().setLocal(kBuiltInLocal); }

uint64_t filewatch_sideWakeups() { return sideWakeups.load(); }
