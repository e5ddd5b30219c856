// FINISH, END, QUIT and EXIT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Asks "Exit ? (Y/N) " (with output off: waits 1 s and takes "Y"); on "Y"
// runs the shutdown and returns "1", on which the dispatcher ends the session.
void cmd_finish(std::string& result, std::vector<std::string>& words);
// The ordered stop: background process, DIM threads, connections, DIMs, the
// list. localEcho is the FINISH command's own echo. Every wait polls each
// millisecond and gives up, with a report, after the stuck limit (10 s).
void finish_shutdown(bool localEcho);
// Runs once at a time: a second caller (FINISH during a signal's stop, or
// the other way round) waits for the first one's end, at most twice the
// stuck limit and 5 s. It marks the program as stopping (progStopping) at
// once, and the background process's end outranks what its lines ask.
// Tests shorten the stuck limit.
void finish_setStuckLimitMs(int64_t ms);
// True once a stop went on without a thread that did not end in time, or
// while the background thread is still alive: the program must then leave
// with _exit, since that thread may still use what an ordinary exit destroys.
bool finish_threadsLeftBehind();

// A descriptor that becomes readable when the program's stop begins (and
// stays so): a wait that the stop ends watches it beside what it waits for,
// and then looks at progStopping.
int finish_stopFd();

// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl+\ at a terminal): blocked for
// every thread (call before any thread is made) and taken by one watcher
// thread. The first runs the same
// ordered stop as a confirmed FINISH, bounded in time, then ends the program
// with the terminal restored; a second one during the stop ends it at once.
void finish_blockStopSignals();
void finish_startSignalWatcher();
// main_run is returning: a signal from now on ends the program at once.
void finish_mainEnding();
