#pragma once

// Attaches the OS command.
void os_registerCommands();
