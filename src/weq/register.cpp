#include "weq/weq.h"

void weq_registerCommands() {}
