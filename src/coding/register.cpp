/*
 * Hooks the TESTCRYP command into the interpreter, handled by cmd_testCryp.
 */
#include "coding/coding.h"
#include "coding/cryp_internal.h"
#include "interp/interp.h"

void coding_registerCommands() { interp_addCommand("TESTCRYP", cmd_testCryp); }
