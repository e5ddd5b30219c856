// DIM addresses and element access.
#include "dim/dim_store.h"

bool dim_accessElement(const std::string&, TdimVal&, char) { return false; }
TdimAdrData dim_resolveAddress(const std::string&) { return {}; }
bool dim_readElem(TdimH&, int32_t, TdimVal&) { return false; }
bool dim_writeElem(TdimH&, int32_t, const TdimVal&) { return false; }
bool dim_textToSigned(const std::string&, int64_t&) { return false; }
bool dim_textToUnsigned(const std::string&, uint64_t&) { return false; }
void dim_valSetIntBits(TdimVal&, uint64_t) {}
void dim_valSetFloat(TdimVal&, double) {}
void dim_valSetText(TdimVal&, const std::string&) {}
bool dim_textToDate(const std::string&, double&) { return false; }
