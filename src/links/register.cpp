#include "links/links.h"

void links_registerCommands() {}
