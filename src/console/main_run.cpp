#include <iostream>
#include <mutex>

#include "common/globals.h"
#include "console/console.h"
#include "console/os.h"
#include "interp/commands.h"
#include "interp/interp.h"
#include "coding/coding.h"
#include "dim/dim.h"
#include "links/links.h"
#include "nuv/nuv.h"
#include "pages/pages.h"
#include "process/process.h"
#include "weq/weq.h"

void main_registerAllCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    interp_registerCommands();
    dim_registerCommands();
    process_registerCommands();
    coding_registerCommands();
    links_registerCommands();
    nuv_registerCommands();
    weq_registerCommands();
    pages_registerCommands();
    os_registerCommands();
  });
}

int main_run(int, char**) {
  main_registerAllCommands();
  std::string line;
  while (!flag_has(qsf_finish) && std::getline(std::cin, line)) interp_exec(line);
  return 0;
}
