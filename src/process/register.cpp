/*
 * Registers PROC and PROCTEST and lets the DIM store read the process status word.
 */
#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"


void process_registerCommands() {
  interp_addCommand("PROC", cmd_proc);
  interp_addCommand("PROCTEST", cmd_procTest);
  dim_setProcStatusFn([]() -> int32_t { return mainProc.status.load(); });
}
