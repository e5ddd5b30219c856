// Substitutions and symbols applied by the dispatcher to every line.
#pragma once
#include <string>

std::string interp_applySubst(const std::string& line);
std::string interp_applySymbols(const std::string& line);
