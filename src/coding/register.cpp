#include "coding/coding.h"

void coding_registerCommands() {}
