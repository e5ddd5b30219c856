// The DIM listing.
#include "dim/dim_store.h"

void dim_showInfo(const std::string&, int, bool) {}
