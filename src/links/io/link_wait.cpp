/*
 * Gives the line waits their millisecond clock, taken from wake_nowMs.
 */
#include "links/io/link_wait.h"

#include "common/wake.h"

int64_t link_realMs() { return wake_nowMs(); }
