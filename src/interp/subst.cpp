#include "interp/subst.h"

// Until tables are loaded, lines pass unchanged.
std::string interp_applySubst(const std::string& line) { return line; }
std::string interp_applySymbols(const std::string& line) { return line; }
