#include "nuv/nuv.h"

void nuv_registerCommands() {}
