#pragma once
#include <string>
#include <vector>

// Attaches this module's command handlers to the dispatcher's keyword table.
void process_registerCommands();

// The background process as the console and the stop see it.
// True while its command and status words are both RUN.
bool proc_running();
// True while a background thread exists (started and not yet ended).
bool proc_threadAlive();
// Hands lines typed at the prompt to the background process; false when the
// previous hand-over has not been taken yet (the lines then stay with the caller).
bool proc_handOverPromptLines(const std::vector<std::string>& lines);
// Report lines of the background process for the console (" RX> [PROC] ").
std::vector<std::string> proc_takeReports();

// The program's stop: the background thread ends at its next line and is not
// started again, whatever the process lines ask (FINISH, a stop signal).
void proc_requestStop();
// True on the background thread while its process is asked to end (END or
// ERROR as the command word, a load or the program's stop): a command that
// waits there (OS) gives up its wait.
bool proc_stopWanted();
