#include "process/process.h"

void process_registerCommands() {}
