#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/proc_main.h"
#include "process/process.h"

void process_registerCommands() {
  interp_addCommand("PROC", cmd_proc);
  dim_setProcStatusFn([]() -> int32_t { return mainProc.status.load(); });
}
