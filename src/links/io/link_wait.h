// The clock of the line waits.
#pragma once
#include <cstdint>

// Milliseconds of the real monotonic clock: deadlines of the line waits run on
// it, whatever clock the program's interval logic uses.
int64_t link_realMs();
