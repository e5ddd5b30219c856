#pragma once

// How the program ends, as its exit status: 0 after FINISH, a stop signal
// or the command-line help; these two otherwise, so that a service manager
// can tell them apart and start the program again.
constexpr int kExitError = 1;         // an error escaped to the program body
constexpr int kExitNotAccepted = 2;   // the safety disclaimer was not accepted

// The program: options, start-up, the console loop and the stop. Returns 0,
// or kExitNotAccepted when the console loop never ran for want of an
// accepted disclaimer.
int main_run(int argc, char** argv);
// The program body: run (main_run) inside the last-resort error handler. An
// error that escapes it is reported (an empty line, "Error:", the module,
// the class and the message, each behind "- ", an empty line) and gives
// kExitError; otherwise run's own status.
int main_body(int (*run)(int, char**), int argc, char** argv);
// Attaches every module's handlers to the keyword table (once).
void main_registerAllCommands();
