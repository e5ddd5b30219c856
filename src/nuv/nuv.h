#pragma once

// Attaches this module's command handlers to the dispatcher's keyword table.
void nuv_registerCommands();
