// Value text and format codes.
#include "dim/dim_store.h"

std::string dim_floatText(double) { return ""; }
std::string dim_floatText32(float) { return ""; }
std::string dim_valueText(const TdimVal&, TdimType, const std::string&) { return ""; }
bool dim_readValueText(std::string& result, const std::string&, const std::string&) {
  result.clear();
  return false;
}
