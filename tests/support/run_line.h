// Running one command line inside the test program.
#pragma once
#include <string>

// Runs line through the interpreter (not quiet, with substitution), with its
// result in result; returns what it printed meanwhile.
std::string test_runCaptured(const std::string& line, std::string& result);
