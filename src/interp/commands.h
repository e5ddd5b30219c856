#pragma once

// Attaches the interpreter's own command handlers (MACRO, LOADSUB/LOADSYM).
void interp_registerCommands();
