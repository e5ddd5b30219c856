// The expression language of EVAL (and so of CMP, IF, PUT, DIMOP and the
// process lines): a hand-written scanner, parser and evaluator.
//
// Types: Boolean, Integer (64-bit signed), Float (double), DateTime (day
// serial since 1899-12-30) and String. Precedence, lowest first:
//   and or xor | = <> < > <= >= (one per level) | + - | * / mod |
//   unary + - | ^ (right operand a signed power expression) | primaries.
// The whole text is parsed and type-checked before anything is evaluated.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

enum class TexprType : uint8_t { Boolean, Integer, Float, DateTime, String };

// One value of the language; only the field of its type is meaningful.
struct TexprValue {
  TexprType type = TexprType::Integer;
  bool b = false;
  int64_t i = 0;
  double f = 0;  // Float and DateTime
  std::string s;

  static TexprValue boolean(bool v);
  static TexprValue integer(int64_t v);
  static TexprValue floating(double v);
  static TexprValue dateTime(double v);
  static TexprValue string(std::string v);
};

// "Boolean", "Integer", "Float", "DateTime", "String".
const char* expr_typeName(TexprType t);

// An error of the parser (syntax, types, division by zero, nesting): EVAL
// reports its message as "...eval. error: " + message.
class TexprError : public ZError {
 public:
  explicit TexprError(const std::string& message) : ZError("dim", "EExprParser", message) {}
};

// A failure during evaluation that EVAL does not catch (a failing conversion
// inside a function, an integer mod by zero, an invalid floating-point
// operation): it reaches the dispatcher, whose result is "_ERR_".
class TexprFault : public ZError {
 public:
  TexprFault(const std::string& className, const std::string& message) : ZError("dim", className, message) {}
};

// The clock values of one evaluation (read once, when the parser is set up).
struct TexprClock {
  double nowUtc = 0;    // NOWUTC, NOWUTCR
  double nowLocal = 0;  // NOWR, now, date, time
  static TexprClock read();
};

// Deepest nesting of brackets, function arguments, signs and powers.
constexpr int kExprNestMax = 200;
// Longest text a String value may grow to (by + or stringreplace); a longer
// one is a TexprFault ("EOutOfMemory").
constexpr size_t kExprTextMax = size_t(16) << 20;
// Throws that fault when a text of the given length would pass the cap.
void expr_checkTextSize(size_t length);

// Parses and evaluates text. Throws TexprError or TexprFault.
TexprValue expr_evaluate(const std::string& text, const TexprClock& clock);
TexprValue expr_evaluate(const std::string& text);

// An expression parsed and type-checked once and evaluated again and again,
// with some of its integer literals ("holes") taking new values each time:
// the DIM words of a line that runs again are such holes. It belongs to one
// thread at a time.
class TexprProgram {
 public:
  // Parses text. Each hole is the [begin, end) span of an unsigned decimal
  // integer literal in it. nullptr when the text does not parse, reads the
  // clock (its value would be kept), or a hole is not one literal of its own.
  static std::unique_ptr<TexprProgram> compile(const std::string& text,
                                               const std::vector<std::pair<uint32_t, uint32_t>>& holes);
  // Evaluates with the k-th hole's literal set to values[k] (0..INT64_MAX);
  // the result, and any exception, are those of expr_evaluate on the text
  // with those literals written in.
  TexprValue run(const int64_t* values);
  ~TexprProgram();

 private:
  struct Impl;
  explicit TexprProgram(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The result text: Boolean "-1"/"0", Integer decimal, Float in the general
// form with at most 15 significant digits, DateTime "YYYY.MM.DD.hh.mm.ss.zzz",
// String as it is. A date-time outside the years 1..9999 throws TexprFault.
std::string expr_resultText(const TexprValue& v);

// power(x, y) as registered for EVAL: y = 0 gives 1; x = 0 and y > 0 gives 0;
// an integral y with |y| <= 2147483647 gives x multiplied y times (reciprocal
// for negative y), computed by repeated squaring; else e^(y * ln x).
// Throws TexprFault on an invalid or overflowing result.
double expr_power(double x, double y);
