#include "dim/dim_store.h"
#include "interp/interp.h"
#include "process/process_internal.h"
#include "process/process.h"

void cmd_procTest(std::string& result, std::vector<std::string>& words);  // proc_test_cmd.cpp

void process_registerCommands() {
  interp_addCommand("PROC", cmd_proc);
  interp_addCommand("PROCTEST", cmd_procTest);
  dim_setProcStatusFn([]() -> int32_t { return mainProc.status.load(); });
}
