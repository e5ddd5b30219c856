// The folder watch of the FILE receive sides: one inotify instance for the
// whole program, read by one watcher thread, tells each side about its own
// mailbox's name only, so an idle side sleeps until its mailbox comes.
//
// A watch is used only where it sees every change: a folder on a local file
// system (statfs type in the list below). The watcher checks the identity of
// each side's folder (device and inode of the path as it resolves now) on
// every event and at least once a second, and makes the watch again when the
// path names another folder (the folder above renamed and made again, a file
// system mounted on it, a symbolic link switched). A side without a watch
// (no folder yet, a network or FUSE file system, no inotify) looks at every
// pass; the watcher wakes it whenever its watch is lost or made again.
// Those identity checks (stat, statfs) are made outside the watcher's lock,
// so a folder that stops answering holds up the watcher thread alone, never
// the opening and closing of the sides.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "dim/dim_store.h"

struct TfileSub;

// The receive side's connection object of a FILE link.
class TfileWatch : public TdimLink {
 public:
  // Subscribes the side of dim to the watch of the mailbox at path; the
  // watch is made at once when it can be. The watcher wakes the DIM's
  // receive side while the DIM lives.
  TfileWatch(const TdimPtr& dim, const std::string& mailboxPath);
  ~TfileWatch() override;
  TfileWatch(const TfileWatch&) = delete;
  TfileWatch& operator=(const TfileWatch&) = delete;

  // Ends the subscription; the watcher wakes the side no more.
  void close() override;
  // The side waits on its own wake token, never on a descriptor of the watch.
  int fd() const override { return -1; }

  // A watch that sees every change of the mailbox's folder is in place.
  bool watching() const;
  // Whether the side may take the mailbox at path now (its thread only). A
  // mailbox made in place and opened there is taken once its writer closed
  // it or, at the latest, once it has not changed for kSettleMs; an empty one
  // held open waits for its close. One that no writer opened here (made by
  // link() or symlink(), or whole before anything was told of an open) is
  // taken at once, and one of which events were lost once it has not changed
  // for kSettleMs, empty or not. When it may not, nextPassMs (clk_monoMs)
  // says when to look again.
  bool mayTake(const std::string& path, int64_t& nextPassMs);
  // A side without a watch calls it on its passes: where the watcher thread
  // could not be started, the watch is tried again here, once a second.
  void retry();

  static constexpr int64_t kSettleMs = 1000;

 private:
  // The state of a mailbox being written when the side last saw it, and
  // since when it is so.
  struct Tseen {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Tseen& o) const {
      return ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
  };
  Tseen seen_;
  int64_t seenSinceMs_ = 0;
  int64_t lastRetryMs_ = -1;
  std::shared_ptr<TfileSub> sub_;
};

// The folder of a mailbox path ("." for a bare name) and its last part.
std::string filewatch_folderOf(const std::string& path);
std::string filewatch_nameOf(const std::string& path);

// The file-system types (statfs f_type) on which a watch sees every change
// of a folder are those of the machine's own disks and memory; network and
// FUSE file systems are not among them (a change another machine makes is
// never reported). filewatch_setLocalTypes replaces the list (tests stand in
// for a network file system this way); watches already made on a type no
// longer listed are given up within a second. filewatch_resetLocalTypes puts
// the built-in list back.
void filewatch_setLocalTypes(std::vector<int64_t> types);
void filewatch_resetLocalTypes();

// Wake-ups the watcher gave the sides, since the program started.
uint64_t filewatch_sideWakeups();
// While held, nobody takes the watch's events: they wait in the kernel's
// queue, which overflows past its size (tests make an overflow this way).
void filewatch_holdEvents(bool held);
