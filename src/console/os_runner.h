// The external-program runner of the OS command: starts a program without a
// shell (path and argument array), with its standard output and error output
// on pipes that are read while it runs, and ends it on request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What a run produced.
struct TosOutput {
  std::string text;        // the bytes read, at most kOsKeepMax
  uint64_t dropped = 0;    // bytes read beyond that and thrown away
};

// Output kept per stream; more is read (so the program never blocks on a
// full pipe) but dropped and counted.
constexpr size_t kOsKeepMax = 16u * 1024u * 1024u;
// Bytes read from one stream in one poll while the program runs (the last
// read of a poll may pass it by less than 64 KiB): a program that writes
// without pause must not keep the reader from its clock.
constexpr size_t kOsReadStep = 1024u * 1024u;

class TwakeToken;

// What ends a wait for the program besides its end and the deadline.
struct TosStop {
  // A latch (an eventfd someone raises): watched, never read.
  int latchFd = -1;
  // A wake token: read when it is woken; the wake-up is handed back (woken
  // again) when the wait ends, so its owner still sees it.
  TwakeToken* token = nullptr;
  // Whether a stop is wanted now; looked at before each wait and after
  // each wake-up of the latch or the token.
  bool (*wanted)() = nullptr;
};

enum class TosWaitEnd { ended, deadline, stopped };

class TosProcess {
 public:
  TosProcess() = default;
  // A program still running is killed (with its process group) and reaped.
  ~TosProcess();
  TosProcess(const TosProcess&) = delete;
  TosProcess& operator=(const TosProcess&) = delete;

  // Starts program (a path; no search is made) with args. Standard input is
  // /dev/null and no other descriptor of this program is passed on; the
  // program gets a process group of its own and the default signal
  // dispositions. Throws ZError (class "EOsError") when it cannot start.
  void start(const std::string& program, const std::vector<std::string>& args);
  // Waits in one place (the program's end, its output, the stop's latch
  // and token) until the program has ended, deadlineMs on wake_nowMs()
  // passes (< 0: no deadline) or stop.wanted() holds, reading the output
  // meanwhile. Once the program has ended, what it left in the pipes is read.
  TosWaitEnd waitUntil(int64_t deadlineMs, const TosStop& stop = {});
  // One wait of up to waitMs for output or the program's end, then one
  // bounded read of each stream. True while the program runs.
  bool poll(int waitMs);
  // Reads until the program ends.
  void waitEnd();
  // Sends a terminate request (SIGTERM) to the program's process group and
  // waits up to graceMs for the program to end; true when it ended.
  bool terminate(int graceMs);
  // Ends the program's process group at once (SIGKILL) and reaps it.
  void kill();
  // Sends SIGKILL to the program's process group even when the program
  // itself has ended: what it started in its group goes too.
  void killGroup();

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !ended_; }
  // The raw wait status and the program's exit code (128 + the signal
  // number when a signal ended it); valid once the program has ended.
  int status() const { return status_; }
  int exitCode() const;
  const TosOutput& out() const { return out_; }
  const TosOutput& err() const { return err_; }

 private:
  // Reads what waits on fd, at most limit bytes; closes fd at its end.
  void drain(int& fd, TosOutput& dest, size_t limit);
  void reap(bool block);
  void closePipes();
  // What one wait saw besides output and the program's end.
  struct TpassSeen {
    bool latch = false;
    bool token = false;
  };
  // One wait until deadlineMs for output, the program's end or the stop's
  // descriptors (latchFd < 0 and a null token: none), then one bounded read
  // of each stream that has something.
  TpassSeen pass(int64_t deadlineMs, int latchFd, TwakeToken* token);

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;  // readable once the program has ended
  TosOutput out_;
  TosOutput err_;
};
