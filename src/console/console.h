#pragma once

// The program: options, start-up, the console loop and the stop.
int main_run(int argc, char** argv);
// Attaches every module's handlers to the keyword table (once).
void main_registerAllCommands();
