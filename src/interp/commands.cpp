#include "interp/commands.h"

void interp_registerCommands() {}
