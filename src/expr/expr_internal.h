// Shared between the parts of the expression evaluator.
#pragma once
#include <string>
#include <string_view>

#include "expr/expr.h"

// A built-in function: lower-case name, result type, argument types.
struct TexprFunc {
  using Call = TexprValue (*)(const TexprValue* args, const TexprClock& clock);
  const char* name;
  TexprType result;
  int argc;
  TexprType args[7];
  Call call;
};

// The function of that lower-case name, or nullptr.
const TexprFunc* expr_findFunction(std::string_view lowerName);

// Every Float result passes through here: a NaN or an infinity is an invalid
// floating-point operation (TexprFault).
double expr_checkFloat(double v);
// Float to Integer for round and trunc; beyond the Integer range a TexprFault.
int64_t expr_floatToInteger(double v);
// A date-time outside the years 1..9999 is a TexprFault.
void expr_checkDate(double serial);

// The text forms of the conversion functions: dates "YYYY-MM-DD", times
// "hh:nn:ss" (reading also takes "hh:nn" and "hh:nn:ss.zzz"), date-times the
// date, a blank and the time.
std::string expr_dateToStr(double serial);
std::string expr_timeToStr(double serial);
bool expr_strToDate(const std::string& s, double& out);
bool expr_strToTime(const std::string& s, double& out);
bool expr_strToDateTime(const std::string& s, double& out);
// Day names (1 = Sunday) and month names, index from 0.
extern const char* const expr_shortDayNames[7];
extern const char* const expr_longDayNames[7];
extern const char* const expr_shortMonthNames[12];
extern const char* const expr_longMonthNames[12];
// formatfloat and formatdatetime.
std::string expr_formatFloat(const std::string& format, double v);
std::string expr_formatDateTime(const std::string& format, double serial);
