/*
 * Registers the WEQ link kinds; this module adds no commands of its own.
 */
#include "weq/weq.h"
#include "weq/weq_line.h"

void weq_registerCommands() { weq_registerLinks(); }
