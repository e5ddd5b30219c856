// Value text and format codes.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/numbers.h"
#include "common/text.h"
#include "dim/dim_store.h"
#include "dim/dim_internal.h"
#include "interp/interp.h"
#include "interp/subst.h"

namespace {

uint64_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The text of one format code; false when the code is not in the table.
bool codeText(const TdimVal& v, const std::string& c, std::string& out) {
  if (c == "NUV" || c == "BYTE" || c == "B") out = num_str(v.asByte);
  else if (c == "I16") out = num_str(v.asI16);
  else if (c == "I" || c == "I32") out = num_str(v.asI32);
  else if (c == "I64") out = num_str(v.asI64);
  else if (c == "U16") out = num_str(v.asU16);
  else if (c == "U" || c == "U32") out = num_strU(v.asU32);
  else if (c == "U64") out = num_strU(v.asU64);
  else if (c == "R32" || c == "R") out = dim_floatText32(v.asR32);
  else if (c == "R64") out = dim_floatText(v.asR64);
  else if (c == "DT") out = dim_floatText(v.asDT);
  else if (c == "STR" || c == "S") out = v.asStr;
  else if (c == "HNUV" || c == "HBYTE" || c == "HB") out = num_hex(v.asByte, 2);
  else if (c == "HI16") out = num_hex(static_cast<uint16_t>(v.asI16), 4);
  else if (c == "HI" || c == "HI32") out = num_hex(static_cast<uint32_t>(v.asI32), 8);
  else if (c == "HI64") out = num_hex(static_cast<uint64_t>(v.asI64), 16);
  else if (c == "HU16") out = num_hex(v.asU16, 4);
  else if (c == "HU" || c == "HU32") out = num_hex(v.asU32, 8);
  else if (c == "HU64") out = num_hex(v.asU64, 16);
  else if (c == "HR32" || c == "HR") out = num_hex(bitsOf(v.asR32), 8);
  else if (c == "HR64") out = num_hex(bitsOf(v.asR64), 16);
  else if (c == "HDT") out = num_hex(bitsOf(v.asDT), 16);
  else return false;
  return true;
}

std::string defaultText(const TdimVal& v, TdimType t) {
  switch (t) {
    case TdimType::Byte: return num_str(v.asByte);
    case TdimType::I16: return num_str(v.asI16);
    case TdimType::I32: return num_str(v.asI32);
    case TdimType::I64: return num_str(v.asI64);
    case TdimType::U16: return num_str(v.asU16);
    case TdimType::U32: return num_strU(v.asU32);
    case TdimType::U64: return num_strU(v.asU64);
    case TdimType::R32: return dim_floatText32(v.asR32);
    case TdimType::R64: return dim_floatText(v.asR64);
    case TdimType::DT: return dim_floatText(v.asDT);
    case TdimType::Str: return v.asStr;
    case TdimType::Nuv: return num_str(v.asByte);
    default: return v.asStr;
  }
}

// A DIMSTAT answer that names a value (not "-1", and not the empty or error
// result of a dispatcher without the command).
bool isStatValue(const std::string& r) { return !r.empty() && r != "-1" && r != "_ERR_"; }

// Whether the DIMSTAT offer could name a status item. It can only when the
// address word is a DIM name, a point and an item word (with or without a
// final ".S"), or when a loaded substitution or symbol table could rewrite
// the composed line; for every other address DIMSTAT answers "-1", so the
// dispatcher call is left out.
bool mayBeStatItem(const std::string& address) {
  if (interp_substTable()->entryCount() > 0 || interp_symbolTable()->entryCount() > 0) return true;
  return dim_hasStatForm(address);
}

}  // namespace

bool dim_hasStatForm(const std::string& address) {
  std::string a;
  dim_normAddress(a, address);
  // More than one word, or an FL= word: let DIMSTAT examine it.
  if (a.find(' ') != std::string::npos || a.rfind("FL=", 0) == 0) return true;
  std::string_view parts[4];
  int n = dim_splitAddress(a, parts, 4);
  if (n == 3 && parts[2] != "S") return false;
  return (n == 2 || n == 3) && dim_isStatItem(parts[1]);
}

bool dim_dataElementOf(const std::string& address, TdimPtr& dim, int32_t& index) {
  std::string a;
  dim_normAddress(a, address);
  std::string_view parts[3];
  if (dim_splitAddress(a, parts, 3) != 2) return false;
  TdimPtr d = dim_findView(parts[0]);
  int64_t idx;
  if (!d || !d->isData() || !num_parseInt(parts[1], idx) || idx < 0 || idx >= d->dataLen()) return false;
  dim = std::move(d);
  index = static_cast<int32_t>(idx);
  return true;
}

std::string dim_floatText(double v) { return num_formatFloat(v, 15); }

std::string dim_floatText32(float v) {
  if (!std::isfinite(v) || v == 0) return num_formatFloat(v, 15);
  // The shortest scientific form that reads back as the same single tells
  // how many significant digits the value needs.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int digits = 0;
  for (char* p = buf; p < r.ptr && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') ++digits;
  return num_formatFloat(static_cast<double>(v), digits < 1 ? 1 : digits);
}

std::string dim_valueText(const TdimVal& v, TdimType dimType, const std::string& code) {
  std::string out;
  if (!code.empty() && codeText(v, code, out)) return out;
  return defaultText(v, dimType);
}

bool dim_readValueText(std::string& result, const std::string& address, const std::string& typeSpec) {
  result.clear();
  std::string code = typeSpec;
  bool quote = !code.empty() && (code[0] == 'Q' || code[0] == 'q');
  if (quote) code.erase(0, 1);
  bool found = false;
  try {
    std::string r = mayBeStatItem(address) ? interp_run("stat fl=e " + address) : std::string("-1");
    if (isStatValue(r)) {
      found = true;
      result = r;
      if (code == "STR" || code == "S") {
        r = interp_run("stat fl=eS " + address);
        found = isStatValue(r);
        result = found ? r : std::string();
      }
    } else {
      TdimVal v;
      std::string a;
      dim_normAddress(a, address);
      if (dim_accessElement(a, v, 'R')) {
        result = dim_valueText(v, dim_typeOf(v.typeName), code);
        found = true;
      }
    }
  } catch (...) {
    result.clear();
    found = false;
  }
  if (quote) result = str_quotedLiteral(result);
  return found;
}
