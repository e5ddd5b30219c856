#include "pages/pages.h"

void pages_registerCommands() {}
