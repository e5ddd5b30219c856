#pragma once

// Attaches this module's command handlers to the dispatcher's keyword table.
void coding_registerCommands();
