#include "console/os.h"

void os_registerCommands() {}
