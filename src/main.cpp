#include "console/console.h"

// The program body: everything runs in main_run; an error that escapes it is
// reported, and the program ends with a status that says so.
int main(int argc, char** argv) { return main_body(main_run, argc, argv); }
