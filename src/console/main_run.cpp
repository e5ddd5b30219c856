#include <climits>
#include <csignal>
#include <exception>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/globals.h"
#include "common/output.h"
#include "common/text.h"
#include "console/console.h"
#include "console/console_loop.h"
#include "console/finish.h"
#include "console/general_commands.h"
#include "console/logo.h"
#include "console/os.h"
#include "console/startup.h"
#include "console/terminal.h"
#include "interp/commands.h"
#include "interp/interp.h"
#include "coding/coding.h"
#include "data/data.h"
#include "dim/dim.h"
#include "links/links.h"
#include "nuv/nuv.h"
#include "pages/pages.h"
#include "process/process.h"
#include "weq/weq.h"

void main_registerAllCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    con_registerCommands();
    interp_registerCommands();
    dim_registerCommands();
    data_registerCommands();
    process_registerCommands();
    coding_registerCommands();
    links_registerCommands();
    nuv_registerCommands();
    weq_registerCommands();
    pages_registerCommands();
    os_registerCommands();
  });
}

namespace {

// Full path of the running executable; argv[0] when the system does not tell.
std::string executablePath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0 ? argv0 : "zavor";
}

// Raises the soft limit of open descriptors to the hard one, as servers do:
// every link side holds descriptors (its socket or port, its thread's
// wake-up), and the usual soft limit of 1024 would end a few hundred DIMs
// short of what the machine allows. Nothing changes when it cannot be read
// or is already at the hard limit.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main_run(int argc, char** argv) {
  raiseOpenFileLimit();
  // A closed output (a boot script's pipe that went away) must not end the
  // program: the output sink then simply drops what it cannot write.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so that every thread inherits the mask
  // and only the watcher takes these signals.
  finish_blockStopSignals();
  main_registerAllCommands();
  prog_setPath(executablePath(argc > 0 ? argv[0] : nullptr));
  logoSeconds = 1;
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  con_parseCommandLine(params);
  if (helpOnly) return 0;
  bool accepted = false;
  if (logoSeconds > 0) {
    try {
      logo_show(logoSeconds);
    } catch (...) {
    }
  }
  {
    TRealTerminal terminal;
    TterminalScope scope(terminal);
    finish_startSignalWatcher();
    main_startUp();
    out_line("");
    con_showBanner();
    con_showPrompt();
    out_raw("\n");
    accepted = str_upper(disclaimerReply) == "YES";
    if (accepted) con_consoleLoop();
    finish_mainEnding();
  }
  // A thread that the stop went on without may still be inside the
  // dispatcher: the program's shared state must not be destroyed under it.
  // Every print has been written (the output sink keeps nothing back).
  if (finish_threadsLeftBehind()) _exit(0);
  return accepted ? 0 : kExitNotAccepted;
}

namespace {

void reportEscapedError(const std::string& module, const std::string& className, const std::string& message) {
  out_line("");
  out_line("Error:");
  out_line("- " + module);
  out_line("- " + className);
  out_line("- " + message);
  out_line("");
}

}  // namespace

int main_body(int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    reportEscapedError(err_module(e), err_className(e), e.what());
  } catch (...) {
    reportEscapedError("zavor", "unknown", "an error of unknown type");
  }
  return kExitError;
}
