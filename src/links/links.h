#pragma once
#include <cstdint>

// Attaches this module's command handlers to the dispatcher's keyword table.
void links_registerCommands();
// DIM threads started and not yet ended, those of deleted DIMs included.
int links_liveThreads();
// Waits until no DIM thread is left, at most ms; true when none is left.
bool links_waitThreadsEnded(int64_t ms);
