#include "dim/dim.h"

void dim_registerCommands() {}
