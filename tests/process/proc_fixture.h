// The state each test of the background process starts from.
#pragma once
#include "common/globals.h"
#include "console/console.h"
#include "process/process_internal.h"

// Globals and the process reset, no fixed waits, no sleep between passes,
// every command registered.
inline void proc_testReset() {
  globals_reset();
  proc_resetState();
  proc_setFixedWaitsMs(0);
  mainProc.sleepMs = 0;
  main_registerAllCommands();
}
