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
void cmd_finish_shutdown(bool localEcho);
// Tests shorten the stuck limit.
void finish_setStuckLimitMs(int64_t ms);
