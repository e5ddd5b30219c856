// Waiting on a line's descriptor in short poll slices, so that a close() from
// another thread (the closing flag) ends the wait soon.
#pragma once
#include <atomic>
#include <cstdint>
#include <shared_mutex>

// Milliseconds of the real monotonic clock: deadlines of the line waits run on
// it, whatever clock the program's interval logic uses.
int64_t link_realMs();

enum class TlinkWait { ready, timedOut, closing, failed };

// Polls fd for events until it reports something, deadlineMs (link_realMs)
// passes or closing is set, in slices of at most 100 ms; EINTR only restarts
// the slice. On ready revents holds what the poll reported and leftMs the time
// that was left before that poll; on failed errno holds the error.
TlinkWait link_pollSliced(int fd, short events, int64_t deadlineMs, const std::atomic<bool>& closing,
                          short& revents, int& leftMs);

// The lock an I/O call holds on a line's descriptor: shared, and not owned
// (the call fails at once) while a close is under way.
std::shared_lock<std::shared_mutex> link_ioLock(const std::atomic<bool>& closing, std::shared_mutex& fdMutex);

// Closes fd: new calls fail at once while this waits for the calls in
// progress, which end within their next slice of wait.
void link_closeFd(std::atomic<bool>& closing, std::shared_mutex& fdMutex, int& fd);
