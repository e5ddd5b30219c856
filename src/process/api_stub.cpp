#include "process/process.h"

// Stand-ins until the background process exists.
bool proc_running() { return false; }
bool proc_threadAlive() { return false; }
bool proc_handOverPromptLines(const std::vector<std::string>&) { return false; }
std::vector<std::string> proc_takeReports() { return {}; }
