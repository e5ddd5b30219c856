#pragma once
#include <cstdint>

// Attaches this module's command handlers to the dispatcher's keyword table.
void links_registerCommands();
// Waits up to ms, or until a DIM thread ends (the stop's waits).
void links_waitThreadChange(int64_t ms);
