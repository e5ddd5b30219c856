// Scanner, parser and evaluator of the expression language.
#include "expr/expr.h"

#include <cmath>
#include <limits>
#include <vector>

#include "common/datetime.h"
#include "common/numbers.h"
#include "common/text.h"
#include "expr/expr_internal.h"

namespace {
// Builds a default value that has only its type set; the factories below then fill in the one
// field that the type uses.
TexprValue typed(TexprType t) {
  TexprValue r;
  r.type = t;
  return r;
}
}  // namespace

TexprValue TexprValue::boolean(bool v) {
  TexprValue r = typed(TexprType::Boolean);
  r.b = v;
  return r;
}
TexprValue TexprValue::integer(int64_t v) {
  TexprValue r = typed(TexprType::Integer);
  r.i = v;
  return r;
}
TexprValue TexprValue::floating(double v) {
  TexprValue r = typed(TexprType::Float);
  r.f = v;
  return r;
}
// A DateTime keeps its serial in f, the same field Float uses, so promote can relabel a Float
// without copying.
TexprValue TexprValue::dateTime(double v) {
  TexprValue r = typed(TexprType::DateTime);
  r.f = v;
  return r;
}
TexprValue TexprValue::string(std::string v) {
  TexprValue r = typed(TexprType::String);
  r.s = std::move(v);
  return r;
}

// These names appear in the parser's type-mismatch and argument messages.
const char* expr_typeName(TexprType t) {
  switch (t) {
    case TexprType::Boolean: return "Boolean";
    case TexprType::Integer: return "Integer";
    case TexprType::Float: return "Float";
    case TexprType::DateTime: return "DateTime";
    case TexprType::String: return "String";
  }
  return "";
}

// Reads UTC and local time with two separate calls.
TexprClock TexprClock::read() {
  TexprClock c;
  c.nowUtc = dt_nowUtc();
  c.nowLocal = dt_nowLocal();
  return c;
}

// A NaN or infinite result becomes an EInvalidOp fault; for example 1e308 * 10 overflows to
// infinity and fails here.
double expr_checkFloat(double v) {
  if (!std::isfinite(v)) throw TexprFault("EInvalidOp", "Invalid floating point operation");
  return v;
}

// The test is written negated so that NaN, which fails every comparison, is rejected too. The
// conversion truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
int64_t expr_floatToInteger(double v) {
  // 2^63 is the first double beyond the Integer range.
  if (!(v > -9223372036854775808.0 - 1.0 && v < 9223372036854775808.0))
    throw TexprFault("EInvalidOp", "Invalid floating point operation");
  return static_cast<int64_t>(v);
}

// Concatenation checks the combined length before appending; a length above kExprTextMax becomes
// an EOutOfMemory fault.
void expr_checkTextSize(size_t length) {
  if (length > kExprTextMax) throw TexprFault("EOutOfMemory", "Out of memory");
}

// The fault message includes the serial that was rejected, formatted as a number.
void expr_checkDate(double serial) {
  // 0001-01-01 .. 9999-12-31 23:59:59.999
  if (!dt_valid(serial))
    throw TexprFault("EConvertError", "Invalid date/time value: " + num_formatFloat(serial));
}

// Integral exponents up to 2147483647 in size are computed by repeated squaring. For y = 5 (binary
// 101): r = x, b = x², then b = x⁴, then r = x·x⁴ = x⁵. A negative y inverts the result, and a
// zero result then raises a zero-divide fault. A non-integral exponent needs a positive base and
// uses exp(y ln x).
double expr_power(double x, double y) {
  if (y == 0) return 1;
  if (x == 0 && y > 0) return 0;
  if (y == std::trunc(y) && std::fabs(y) <= 2147483647.0) {
    // x multiplied |y| times, by repeated squaring.
    uint64_t n = static_cast<uint64_t>(std::fabs(y));
    double r = 1, b = x;
    while (n) {
      if (n & 1) r *= b;
      n >>= 1;
      // The base is squared only while more exponent bits remain.
      if (n) b *= b;
    }
    if (y < 0) {
      // This case arises for a zero base with a negative exponent, since the loop then leaves r at
      // 0.
      if (r == 0) throw TexprFault("EZeroDivide", "Floating point division by zero");
      r = 1 / r;
    }
    return expr_checkFloat(r);
  }
  if (x < 0) throw TexprFault("EInvalidOp", "Invalid floating point operation");
  return expr_checkFloat(std::exp(y * std::log(x)));
}

// Boolean true prints as "-1" and false as "0"; Float uses 15 significant digits. A DateTime is
// range-checked first, so an invalid serial throws EConvertError instead of printing.
std::string expr_resultText(const TexprValue& v) {
  switch (v.type) {
    case TexprType::Boolean: return v.b ? "-1" : "0";
    case TexprType::Integer: return num_str(v.i);
    case TexprType::Float: return num_formatFloat(v.f, 15);
    case TexprType::DateTime: expr_checkDate(v.f); return dt_stamp(v.f);
    case TexprType::String: return v.s;
  }
  return "";
}

namespace {

// ------------------------------------------------------------ scanner

enum class Tok : uint8_t {
  End, Number, String, Ident, Plus, Minus, Mul, Div, Power, Eq, Ne, Lt, Gt, Le, Ge,
  LParen, RParen, Comma, And, Or, Xor, Not, Mod, True, False, If, Case
};

// pos and end mark the token's span in the text; the parser uses them for node spans and for error
// messages.
struct Token {
  Tok kind = Tok::End;
  uint32_t pos = 0;   // 0-based start in the text
  uint32_t end = 0;   // one past the last character
  std::string text;   // number text, string value or identifier
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters that end an identifier.
bool isWordDelimiter(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '^': case '=': case '<': case '>':
    case '(': case ')': case ',': case '%': case '\'':
      return true;
    default:
      return isBlank(c);
  }
}

struct Keyword {
  const char* name;
  Tok kind;
};
// Keywords match case-insensitively, and only for unquoted identifiers of at most five characters;
// "false", the longest keyword, has five.
constexpr Keyword kKeywords[] = {{"and", Tok::And},   {"or", Tok::Or},       {"xor", Tok::Xor},
                                 {"not", Tok::Not},   {"mod", Tok::Mod},     {"true", Tok::True},
                                 {"false", Tok::False}, {"if", Tok::If},     {"case", Tok::Case}};

class Scanner {
 public:
  explicit Scanner(const std::string& t) : text_(t) {}

  // Skips blanks and records the token's start. At the end of the text it gives an End token with
  // end equal to pos. The first character picks the kind: a digit starts a number, so ".5" fails
  // as an unknown token; a letter or '"' starts an identifier.
  void next(Token& tk) {
    size_t n = text_.size();
    while (p_ < n && isBlank(text_[p_])) ++p_;
    tk.pos = static_cast<uint32_t>(p_);
    tk.text.clear();
    if (p_ >= n) {
      tk.kind = Tok::End;
      tk.end = tk.pos;
      return;
    }
    char c = text_[p_];
    if (isDigit(c)) {
      number(tk);
    } else if (c == '\'') {
      string(tk);
    } else if (isLetter(c) || c == '"') {
      identifier(tk);
    } else {
      ++p_;
      // d is a one-character lookahead, '\0' past the end, used so that <=, <> and >= scan as
      // single tokens; "=<" scans as Eq followed by Lt.
      char d = p_ < n ? text_[p_] : '\0';
      switch (c) {
        case '+': tk.kind = Tok::Plus; break;
        case '-': tk.kind = Tok::Minus; break;
        case '*': tk.kind = Tok::Mul; break;
        case '/': tk.kind = Tok::Div; break;
        case '^': tk.kind = Tok::Power; break;
        case '=': tk.kind = Tok::Eq; break;
        case '(': tk.kind = Tok::LParen; break;
        case ')': tk.kind = Tok::RParen; break;
        case ',': tk.kind = Tok::Comma; break;
        case '<':
          if (d == '=') {
            tk.kind = Tok::Le;
            ++p_;
          } else if (d == '>') {
            tk.kind = Tok::Ne;
            ++p_;
          } else {
            tk.kind = Tok::Lt;
          }
          break;
        case '>':
          if (d == '=') {
            tk.kind = Tok::Ge;
            ++p_;
          } else {
            tk.kind = Tok::Gt;
          }
          break;
        default:
          // Reported positions are 1-based: an unknown character at offset 0 is reported at pos 1.
          throw TexprError("Unknown token at pos " + std::to_string(tk.pos + 1) + " : " + std::string(1, c));
      }
    }
    tk.end = static_cast<uint32_t>(p_);
  }

 private:
  // Reads digits, an optional fraction and an optional exponent. "1." is accepted as the text
  // "1.", but "1e" and "1e+" throw because the exponent has no digits. A leading sign is never
  // part of the literal; "-5" scans as Minus followed by 5.
  void number(Token& tk) {
    size_t n = text_.size(), s = p_;
    while (p_ < n && isDigit(text_[p_])) ++p_;
    if (p_ < n && text_[p_] == '.') {
      ++p_;
      while (p_ < n && isDigit(text_[p_])) ++p_;
    }
    if (p_ < n && (text_[p_] == 'e' || text_[p_] == 'E')) {
      ++p_;
      if (p_ < n && (text_[p_] == '+' || text_[p_] == '-')) ++p_;
      size_t e = p_;
      while (p_ < n && isDigit(text_[p_])) ++p_;
      if (p_ == e) throw TexprError("Invalid number: " + text_.substr(s, p_ - s));
    }
    tk.kind = Tok::Number;
    tk.text.assign(text_, s, p_ - s);
  }

  // Skips the opening quote. A doubled quote inside the string stands for one quote, so 'it''s'
  // gives the value it's.
  void string(Token& tk) {
    size_t n = text_.size();
    ++p_;
    while (true) {
      if (p_ >= n) throw TexprError("Unterminated string");
      char c = text_[p_++];
      if (c == '\'') {
        if (p_ < n && text_[p_] == '\'') {
          tk.text += '\'';
          ++p_;
          continue;
        }
        break;
      }
      tk.text += c;
    }
    tk.kind = Tok::String;
  }

  // Reads until a delimiter. A '"' opens a quoted part that is copied verbatim, blanks and
  // operators included, up to the closing '"'; the quote marks themselves are dropped, so "a b"c
  // gives the name "a bc".
  void identifier(Token& tk) {
    size_t n = text_.size();
    bool quoted = false;
    while (p_ < n && !isWordDelimiter(text_[p_])) {
      char c = text_[p_++];
      if (c != '"') {
        tk.text += c;
        continue;
      }
      quoted = true;
      while (p_ < n && text_[p_] != '"') tk.text += text_[p_++];
      if (p_ >= n) throw TexprError("Unterminated identifier");
      ++p_;
    }
    tk.kind = Tok::Ident;
    // A quoted identifier is never a keyword, so "and" written in quotes stays an identifier.
    if (quoted || tk.text.size() > 5) return;
    for (const auto& k : kKeywords)
      if (str_equalsCi(tk.text, k.name)) tk.kind = k.kind;
  }

  // Only a reference is kept, so the text must outlive the scanner; the Parser holds both.
  const std::string& text_;
  size_t p_ = 0;
};

// ------------------------------------------------------------ tree

enum class Kind : uint8_t { Const, Neg, Not, Chain, Compare, Power, Func, If, Case };
// The order must match opText's array, because opText indexes it by the enumerator's value.
enum class Op : uint8_t { Add, Sub, Mul, Div, Mod, And, Or, Xor, Eq, Ne, Lt, Gt, Le, Ge };

const char* opText(Op op) {
  static const char* const k[] = {"+", "-", "*", "/", "mod", "and", "or", "xor", "=", "<>", "<", ">", "<=", ">="};
  return k[static_cast<int>(op)];
}

// Nodes sit in one vector and refer to their children by index, so the vector growing during
// parsing leaves the links intact. Children are always added before their parent.
struct Node {
  Kind kind = Kind::Const;
  TexprType type = TexprType::Integer;
  bool constant = false;  // no identifier or function below
  // The node's span in the text, quoted in type errors; a parenthesised node is widened to include
  // its brackets.
  uint32_t begin = 0, end = 0;
  TexprValue value;                  // Const
  const TexprFunc* func = nullptr;   // Func
  std::vector<int32_t> kids;
  std::vector<Op> ops;               // Chain: ops[k] joins the value so far with kids[k + 1]; Compare: ops[0]
  std::vector<TexprType> operand;    // the type both operands of step k are brought to
};

// Whether a value of type `from` may be brought to `to` (Integer to Float or
// DateTime, Float to DateTime).
bool promotes(TexprType from, TexprType to) {
  return (from == TexprType::Integer && (to == TexprType::Float || to == TexprType::DateTime)) ||
         (from == TexprType::Float && to == TexprType::DateTime);
}

// An Integer is copied into f; Float to DateTime only changes the type, since both use f.
void promote(TexprValue& v, TexprType to) {
  if (v.type == to) return;
  if (v.type == TexprType::Integer) v.f = static_cast<double>(v.i);
  v.type = to;
}

bool isNumeric(TexprType t) { return t == TexprType::Integer || t == TexprType::Float; }

struct ConstVar {
  const char* name;  // lower case
  TexprType type;
};

// A recursive descent parser that goes from level1 (and/or/xor) through comparison, + -, * / mod,
// sign and ^ down to primary. Types are checked while nodes are built, so the Evaluator does no
// type checks. Every syntax or type error throws TexprError.
class Parser {
 public:
  // Without a clock the clock is read when the text first needs it.
  Parser(const std::string& text, const TexprClock* clock) : text_(text), scan_(text) {
    if (clock) {
      clock_ = *clock;
      clockRead_ = true;
    }
  }

  // The clock as far as the text has needed it.
  const TexprClock& clockValue() const { return clock_; }
  bool clockRead() const { return clockRead_; }
  // Every number literal: its token's span and its node.
  struct Literal {
    uint32_t begin, end;
    int32_t node;
  };
  // compile uses these spans to find the literals that holes refer to.
  std::vector<Literal> literals;
  // Reads the time at most once, so every reference to the current time in one text sees the same
  // instant.
  const TexprClock& clock() {
    if (!clockRead_) {
      clock_ = TexprClock::read();
      clockRead_ = true;
    }
    return clock_;
  }

  // Empty text fails at once. Tokens left after a complete expression fail too: "1 2" gives
  // "Expected end of expression at position 3, but got 2".
  int32_t parse() {
    nodes.reserve(16);
    advance();
    if (tk_.kind == Tok::End) throw TexprError("Unexpected end of expression");
    int32_t root = level1();
    if (tk_.kind != Tok::End)
      throw TexprError("Expected end of expression at position " + posText() + ", but got " + tokText());
    return root;
  }

  std::vector<Node> nodes;

 private:
  // Counts nesting through level1 (brackets, arguments) and level6 (power chains), and throws once
  // the depth passes kExprNestMax. The destructor gives the count back even while an exception
  // unwinds.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kExprNestMax) throw TexprError("Expression nested too deeply");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  void advance() { scan_.next(tk_); }
  std::string posText() const { return std::to_string(tk_.pos + 1); }
  std::string tokText() const {
    if (tk_.kind == Tok::End) return "end of expression";
    return text_.substr(tk_.pos, tk_.end - tk_.pos);
  }
  // Turns a missing operand after an operator into a clear end-of-expression error.
  void needOperand() {
    if (tk_.kind == Tok::End) throw TexprError("Unexpected end of expression");
  }
  std::string span(uint32_t b, uint32_t e) const { return text_.substr(b, e - b); }
  std::string textOf(int32_t n) const { return span(nodes[n].begin, nodes[n].end); }

  int32_t add(Node&& n) {
    nodes.push_back(std::move(n));
    return static_cast<int32_t>(nodes.size() - 1);
  }

  [[noreturn]] void mismatch(TexprType a, TexprType b, const std::string& ta, const std::string& tb) const {
    throw TexprError(std::string("Type mismatch: ") + expr_typeName(a) + "<>" + expr_typeName(b) +
                     " for expressions \"" + ta + "\" and \"" + tb + "\".");
  }
  [[noreturn]] void badOperand(const char* op, TexprType t) const {
    throw TexprError(std::string("Invalid type for operator ") + op + ": " + expr_typeName(t));
  }

  // The common type of two operands that an arithmetic or comparison operator
  // brings together.
  TexprType common(TexprType a, TexprType b, uint32_t b0, uint32_t e0, int32_t right) const {
    if (a == b) return a;
    if (promotes(a, b)) return b;
    if (promotes(b, a)) return a;
    mismatch(a, b, span(b0, e0), textOf(right));
  }

  // and, or, xor; a leading not applies to the first operand.
  int32_t level1() {
    Depth guard(*this);
    uint32_t b0 = tk_.pos;
    int32_t first;
    if (tk_.kind == Tok::Not) {
      advance();
      needOperand();
      int32_t x = level2();
      TexprType t = nodes[x].type;
      if (t != TexprType::Boolean && t != TexprType::Integer) badOperand("not", t);
      Node n;
      n.kind = Kind::Not;
      n.type = t;
      n.constant = nodes[x].constant;
      n.begin = b0;
      n.end = nodes[x].end;
      n.kids = {x};
      first = add(std::move(n));
    } else {
      first = level2();
    }
    if (tk_.kind != Tok::And && tk_.kind != Tok::Or && tk_.kind != Tok::Xor) return first;
    Node chain;
    chain.kind = Kind::Chain;
    chain.kids = {first};
    chain.type = nodes[first].type;
    chain.constant = nodes[first].constant;
    chain.begin = nodes[first].begin;
    chain.end = nodes[first].end;
    while (tk_.kind == Tok::And || tk_.kind == Tok::Or || tk_.kind == Tok::Xor) {
      Op op = tk_.kind == Tok::And ? Op::And : tk_.kind == Tok::Or ? Op::Or : Op::Xor;
      advance();
      needOperand();
      int32_t r = level2();
      TexprType rt = nodes[r].type;
      // The type is checked against the chain before the operator check, so mixing Integer and
      // Boolean reports a mismatch.
      if (chain.type != rt) mismatch(chain.type, rt, span(chain.begin, chain.end), textOf(r));
      if (rt != TexprType::Boolean && rt != TexprType::Integer) badOperand(opText(op), rt);
      chain.kids.push_back(r);
      chain.ops.push_back(op);
      chain.operand.push_back(rt);
      chain.constant = chain.constant && nodes[r].constant;
      chain.end = nodes[r].end;
    }
    return add(std::move(chain));
  }

  // At most one comparison.
  int32_t level2() {
    int32_t l = level3();
    Op op;
    switch (tk_.kind) {
      case Tok::Eq: op = Op::Eq; break;
      case Tok::Ne: op = Op::Ne; break;
      case Tok::Lt: op = Op::Lt; break;
      case Tok::Gt: op = Op::Gt; break;
      case Tok::Le: op = Op::Le; break;
      case Tok::Ge: op = Op::Ge; break;
      default: return l;
    }
    advance();
    needOperand();
    int32_t r = level3();
    TexprType ct = common(nodes[l].type, nodes[r].type, nodes[l].begin, nodes[l].end, r);
    // Booleans allow only = and <>; Strings, numbers and DateTimes allow all six comparisons.
    if (ct == TexprType::Boolean && op != Op::Eq && op != Op::Ne) badOperand(opText(op), ct);
    Node n;
    n.kind = Kind::Compare;
    n.type = TexprType::Boolean;
    n.constant = nodes[l].constant && nodes[r].constant;
    n.begin = nodes[l].begin;
    n.end = nodes[r].end;
    n.kids = {l, r};
    n.ops = {op};
    n.operand = {ct};
    return add(std::move(n));
  }

  // Result type of one arithmetic step, after bringing both sides to ct.
  TexprType arithmetic(Op op, TexprType ct) const {
    bool ok = false;
    switch (op) {
      case Op::Add: ok = ct != TexprType::Boolean; break;
      case Op::Sub: ok = isNumeric(ct) || ct == TexprType::DateTime; break;
      case Op::Mul: ok = isNumeric(ct); break;
      case Op::Div: ok = isNumeric(ct); break;
      case Op::Mod: ok = ct == TexprType::Integer; break;
      default: break;
    }
    if (!ok) badOperand(opText(op), ct);
    return op == Op::Div ? TexprType::Float : ct;
  }

  // A left-to-right run of + - (level 3) or * / mod (level 4).
  int32_t chainOf(bool additive) {
    int32_t first = additive ? chainOf(false) : level5();
    auto opOf = [&](Op& op) {
      if (additive) {
        if (tk_.kind == Tok::Plus) op = Op::Add;
        else if (tk_.kind == Tok::Minus) op = Op::Sub;
        else return false;
      } else {
        if (tk_.kind == Tok::Mul) op = Op::Mul;
        else if (tk_.kind == Tok::Div) op = Op::Div;
        else if (tk_.kind == Tok::Mod) op = Op::Mod;
        else return false;
      }
      return true;
    };
    Op op;
    if (!opOf(op)) return first;
    Node chain;
    chain.kind = Kind::Chain;
    chain.kids = {first};
    chain.type = nodes[first].type;
    chain.constant = nodes[first].constant;
    chain.begin = nodes[first].begin;
    chain.end = nodes[first].end;
    do {
      advance();
      needOperand();
      int32_t r = additive ? chainOf(false) : level5();
      TexprType ct = common(chain.type, nodes[r].type, chain.begin, chain.end, r);
      chain.type = arithmetic(op, ct);
      chain.kids.push_back(r);
      chain.ops.push_back(op);
      chain.operand.push_back(ct);
      chain.constant = chain.constant && nodes[r].constant;
      chain.end = nodes[r].end;
    } while (opOf(op));
    return add(std::move(chain));
  }

  int32_t level3() { return chainOf(true); }

  // One sign before a power expression.
  int32_t level5() {
    // Only one sign is allowed: in "--1" the second minus reaches primary and fails as an unknown
    // token. A plus returns its operand unchanged for any type, while minus needs a number.
    if (tk_.kind != Tok::Plus && tk_.kind != Tok::Minus) return level6();
    bool negate = tk_.kind == Tok::Minus;
    uint32_t b0 = tk_.pos;
    advance();
    needOperand();
    // Sign binds looser than ^, so "-2^2" is -(2^2) = -4.
    int32_t x = level6();
    if (!negate) return x;
    TexprType t = nodes[x].type;
    if (!isNumeric(t)) badOperand("-", t);
    Node n;
    n.kind = Kind::Neg;
    n.type = t;
    n.constant = nodes[x].constant;
    n.begin = b0;
    n.end = nodes[x].end;
    n.kids = {x};
    return add(std::move(n));
  }

  // a ^ b, the right operand a signed power expression (so right-associative).
  int32_t level6() {
    int32_t l = primary();
    if (tk_.kind != Tok::Power) return l;
    Depth guard(*this);
    advance();
    needOperand();
    int32_t r = level5();
    TexprType lt = nodes[l].type, rt = nodes[r].type;
    if (!isNumeric(lt)) badOperand("^", lt);
    if (!isNumeric(rt)) badOperand("^", rt);
    Node n;
    n.kind = Kind::Power;
    n.type = TexprType::Float;
    n.constant = nodes[l].constant && nodes[r].constant;
    n.begin = nodes[l].begin;
    n.end = nodes[r].end;
    n.kids = {l, r};
    return add(std::move(n));
  }

  // isConst is false for values read from the clock, and for pi, so none of these can serve as a
  // case label.
  int32_t constant(TexprValue v, uint32_t b, uint32_t e, bool isConst) {
    Node n;
    n.kind = Kind::Const;
    n.type = v.type;
    n.value = std::move(v);
    n.constant = isConst;
    n.begin = b;
    n.end = e;
    return add(std::move(n));
  }

  // Brackets reuse the inner node but widen its span to include them, so errors quote the
  // bracketed text.
  int32_t primary() {
    uint32_t b0 = tk_.pos, e0 = tk_.end;
    switch (tk_.kind) {
      case Tok::LParen: {
        advance();
        needOperand();
        int32_t x = level1();
        if (tk_.kind != Tok::RParen)
          throw TexprError("Expected ) bracket at position " + posText() + ", but got " + tokText());
        nodes[x].begin = b0;
        nodes[x].end = tk_.end;
        advance();
        return x;
      }
      case Tok::Number: {
        TexprValue v = numberValue(tk_.text);
        advance();
        int32_t at = constant(std::move(v), b0, e0, true);
        literals.push_back({b0, e0, at});
        return at;
      }
      case Tok::String: {
        TexprValue v = TexprValue::string(tk_.text);
        advance();
        return constant(std::move(v), b0, e0, true);
      }
      case Tok::True:
      case Tok::False: {
        TexprValue v = TexprValue::boolean(tk_.kind == Tok::True);
        advance();
        return constant(std::move(v), b0, e0, true);
      }
      case Tok::If: return ifCall();
      case Tok::Case: return caseCall();
      case Tok::Ident: return identifier();
      case Tok::End: throw TexprError("Unexpected end of expression");
      default: throw TexprError("Unknown token at pos " + posText() + " : " + tokText());
    }
  }

  // Text without '.', 'e' or 'E' is tried as Integer first; when that parse fails, as for
  // 9223372036854775808, it falls back to Float. A non-finite Float such as 1e999 is rejected.
  static TexprValue numberValue(const std::string& t) {
    if (t.find_first_of(".eE") == std::string::npos) {
      int64_t i;
      if (num_parseInt(t, i)) return TexprValue::integer(i);
    }
    double f;
    if (!num_parseFloat(t, f) || !std::isfinite(f)) throw TexprError("Invalid number: " + t);
    return TexprValue::floating(f);
  }

  // Names match case-insensitively. nowutc is a DateTime, nowr and nowutcr are Float serials, and
  // pi is a Float. Any other name must be a function; one without parameters may be written with
  // or without brackets, as date or date().
  int32_t identifier() {
    uint32_t b0 = tk_.pos, e0 = tk_.end;
    std::string name = tk_.text;
    std::string low = str_lower(name);
    if (low == "nowutc") return variable(TexprValue::dateTime(clock().nowUtc), b0, e0);
    if (low == "nowr") return variable(TexprValue::floating(clock().nowLocal), b0, e0);
    if (low == "nowutcr") return variable(TexprValue::floating(clock().nowUtc), b0, e0);
    if (low == "pi") return variable(TexprValue::floating(3.141592653589793), b0, e0);
    const TexprFunc* f = expr_findFunction(low);
    if (!f) throw TexprError("Unknown identifier: " + name);
    if (f->argc == 0) clock();  // date, time, now
    advance();
    std::vector<int32_t> args;
    uint32_t end = e0;
    if (tk_.kind == Tok::LParen) {
      args = argumentList(end);
    } else if (f->argc != 0) {
      throw TexprError("Expected ( bracket at position " + posText() + ", but got " + tokText());
    }
    // Arguments must match the function's parameter count exactly, whether or not brackets were
    // given.
    if (static_cast<int>(args.size()) != f->argc) throw TexprError("Invalid argument count for function " + name);
    for (int k = 0; k < f->argc; ++k) {
      TexprType want = f->args[k], got = nodes[args[k]].type;
      // An argument may be promoted, so an Integer is accepted where a Float is expected.
      if (got != want && !promotes(got, want))
        throw TexprError("Invalid type for argument " + std::to_string(k + 1) + ": Expected " + expr_typeName(want) +
                         ", got " + expr_typeName(got));
    }
    Node n;
    n.kind = Kind::Func;
    n.type = f->result;
    n.func = f;
    n.begin = b0;
    n.end = end;
    n.kids = std::move(args);
    return add(std::move(n));
  }

  // Consumes the name's token and stores the value as a non-constant leaf.
  int32_t variable(TexprValue v, uint32_t b, uint32_t e) {
    advance();
    return constant(std::move(v), b, e, false);
  }

  // "(" [expression {"," expression}] ")"; the current token is "(".
  std::vector<int32_t> argumentList(uint32_t& end) {
    std::vector<int32_t> args;
    advance();
    if (tk_.kind == Tok::RParen) {
      end = tk_.end;
      advance();
      return args;
    }
    while (true) {
      needOperand();
      args.push_back(level1());
      if (tk_.kind == Tok::Comma) {
        advance();
        continue;
      }
      if (tk_.kind != Tok::RParen)
        throw TexprError("Expected ) bracket at position " + posText() + ", but got " + tokText());
      end = tk_.end;
      advance();
      return args;
    }
  }

  // if(condition, a, b)
  int32_t ifCall() {
    uint32_t b0 = tk_.pos;
    std::string name = tokText();
    advance();
    if (tk_.kind != Tok::LParen)
      throw TexprError("Expected ( bracket at position " + posText() + ", but got " + tokText());
    uint32_t end = 0;
    std::vector<int32_t> args = argumentList(end);
    if (args.size() != 3) throw TexprError("Invalid argument count for function " + name);
    if (nodes[args[0]].type != TexprType::Boolean)
      throw TexprError("First argument to IF must be of type boolean: " + textOf(args[0]));
    if (nodes[args[1]].type != nodes[args[2]].type)
      mismatch(nodes[args[1]].type, nodes[args[2]].type, textOf(args[1]), textOf(args[2]));
    Node n;
    n.kind = Kind::If;
    n.type = nodes[args[1]].type;
    n.begin = b0;
    n.end = end;
    n.kids = std::move(args);
    return add(std::move(n));
  }

  // case(selector, default, label1, value1, label2, value2, ...)
  int32_t caseCall() {
    uint32_t b0 = tk_.pos;
    std::string name = tokText();
    advance();
    if (tk_.kind != Tok::LParen)
      throw TexprError("Expected ( bracket at position " + posText() + ", but got " + tokText());
    uint32_t end = 0;
    std::vector<int32_t> args = argumentList(end);
    if (args.size() < 4 || args.size() % 2 != 0) throw TexprError("Invalid argument count for function " + name);
    TexprType sel = nodes[args[0]].type, val = nodes[args[1]].type;
    for (size_t k = 2; k < args.size(); k += 2) {
      const Node& label = nodes[args[k]];
      // Labels are numbered from 1: the first label, at k = 2, is label 1.
      int no = static_cast<int>(k / 2);
      if (!label.constant)
        throw TexprError("Case label " + std::to_string(no) + " \"" + textOf(args[k]) + "\" is not a constant");
      if (label.type != sel)
        throw TexprError("Case label " + std::to_string(no) + " \"" + textOf(args[k]) + "\" needs type " +
                         expr_typeName(sel) + ", but has type " + expr_typeName(label.type));
      if (nodes[args[k + 1]].type != val) mismatch(val, nodes[args[k + 1]].type, textOf(args[1]), textOf(args[k + 1]));
    }
    Node n;
    n.kind = Kind::Case;
    n.type = val;
    n.begin = b0;
    n.end = end;
    n.kids = std::move(args);
    return add(std::move(n));
  }

  const std::string& text_;
  TexprClock clock_;
  bool clockRead_ = false;
  Scanner scan_;
  Token tk_;
  int depth_ = 0;
};

// ------------------------------------------------------------ evaluation

[[noreturn]] void intOverflow() { throw TexprFault("EIntOverflow", "Arithmetic overflow"); }

// Both values already share one type. Strings compare bytewise and case-sensitively, and true
// ranks above false.
bool compareValues(Op op, const TexprValue& a, const TexprValue& b) {
  int c;
  switch (a.type) {
    case TexprType::Boolean: c = a.b == b.b ? 0 : (a.b ? 1 : -1); break;
    case TexprType::Integer: c = a.i < b.i ? -1 : a.i > b.i; break;
    case TexprType::String: c = a.s.compare(b.s); break;
    default: c = a.f < b.f ? -1 : a.f > b.f; break;
  }
  switch (op) {
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    case Op::Lt: return c < 0;
    case Op::Gt: return c > 0;
    case Op::Le: return c <= 0;
    default: return c >= 0;
  }
}

// acc := acc op r, both already of type ct.
void applyStep(Op op, TexprValue& acc, const TexprValue& r, TexprType ct) {
  if (ct == TexprType::Integer) {
    int64_t x = acc.i, y = r.i, z = 0;
    switch (op) {
      case Op::Add: if (__builtin_add_overflow(x, y, &z)) intOverflow(); break;
      case Op::Sub: if (__builtin_sub_overflow(x, y, &z)) intOverflow(); break;
      case Op::Mul: if (__builtin_mul_overflow(x, y, &z)) intOverflow(); break;
      case Op::Div:
        // A zero divisor raises TexprError for /, but an EDivByZero fault for mod.
        if (y == 0) throw TexprError("Integer division by zero");
        acc = TexprValue::floating(expr_checkFloat(static_cast<double>(x) / static_cast<double>(y)));
        return;
      case Op::Mod:
        if (y == 0) throw TexprFault("EDivByZero", "Division by zero");
        if (y == -1) {
          if (x == std::numeric_limits<int64_t>::min()) intOverflow();
          z = 0;
        } else {
          z = x % y;
        }
        break;
      case Op::And: z = x & y; break;
      case Op::Or: z = x | y; break;
      case Op::Xor: z = x ^ y; break;
      default: break;
    }
    acc.i = z;
    return;
  }
  switch (ct) {
    case TexprType::Boolean:
      // Xor is computed as inequality of the two Booleans.
      if (op == Op::And) acc.b = acc.b && r.b;
      else if (op == Op::Or) acc.b = acc.b || r.b;
      else acc.b = acc.b != r.b;
      return;
    case TexprType::String:
      expr_checkTextSize(acc.s.size() + r.s.size());
      acc.s += r.s;
      return;
    default: break;
  }
  // Float or DateTime.
  double x = acc.f, y = r.f;
  switch (op) {
    case Op::Add: acc.f = expr_checkFloat(x + y); break;
    case Op::Sub: acc.f = expr_checkFloat(x - y); break;
    case Op::Mul: acc.f = expr_checkFloat(x * y); break;
    case Op::Div:
      if (y == 0) throw TexprError("Float division by zero");
      acc.f = expr_checkFloat(x / y);
      break;
    default: break;
  }
}

// Walks the tree recursively from the given node. It keeps references to the nodes and the clock,
// which must outlive it.
class Evaluator {
 public:
  Evaluator(const std::vector<Node>& nodes, const TexprClock& clock) : nodes_(nodes), clock_(clock) {}

  TexprValue eval(int32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::Const: return n.value;
      case Kind::Neg: return negate(n);
      case Kind::Not: return logicalNot(n);
      case Kind::Chain: return chain(n);
      case Kind::Compare: return compare(n);
      case Kind::Power: return powerOf(n);
      case Kind::Func: return call(n);
      // Only the branch the condition selects is evaluated.
      case Kind::If: return eval(n.kids[eval(n.kids[0]).b ? 1 : 2]);
      case Kind::Case: return select(n);
    }
    return {};
  }

 private:
  // Each kind in a function of its own keeps the recursive frame small.
  [[gnu::noinline]] TexprValue negate(const Node& n) {
    TexprValue v = eval(n.kids[0]);
    if (v.type == TexprType::Integer) {
      // Negating the smallest Integer would overflow, so it raises EIntOverflow.
      if (v.i == std::numeric_limits<int64_t>::min()) intOverflow();
      v.i = -v.i;
    } else {
      v.f = -v.f;
    }
    return v;
  }
  [[gnu::noinline]] TexprValue logicalNot(const Node& n) {
    TexprValue v = eval(n.kids[0]);
    if (v.type == TexprType::Boolean) v.b = !v.b;
    else v.i = ~v.i;
    return v;
  }
  // Every operand is evaluated left to right, with no short-circuit for and or or. Each pair is
  // promoted to its step's type before the step: in 1 + 2.5, acc 1 becomes 1.0 and the result is
  // 3.5.
  [[gnu::noinline]] TexprValue chain(const Node& n) {
    TexprValue acc = eval(n.kids[0]);
    for (size_t k = 0; k < n.ops.size(); ++k) {
      TexprValue r = eval(n.kids[k + 1]);
      promote(acc, n.operand[k]);
      promote(r, n.operand[k]);
      applyStep(n.ops[k], acc, r, n.operand[k]);
    }
    return acc;
  }
  [[gnu::noinline]] TexprValue compare(const Node& n) {
    TexprValue a = eval(n.kids[0]), b = eval(n.kids[1]);
    promote(a, n.operand[0]);
    promote(b, n.operand[0]);
    return TexprValue::boolean(compareValues(n.ops[0], a, b));
  }
  [[gnu::noinline]] TexprValue powerOf(const Node& n) {
    TexprValue a = eval(n.kids[0]), b = eval(n.kids[1]);
    promote(a, TexprType::Float);
    promote(b, TexprType::Float);
    return TexprValue::floating(power(a.f, b.f));
  }
  [[gnu::noinline]] TexprValue call(const Node& n) {
    // Holds at most seven arguments, so no function may take more than seven parameters.
    TexprValue args[7];
    for (size_t k = 0; k < n.kids.size(); ++k) {
      args[k] = eval(n.kids[k]);
      promote(args[k], n.func->args[k]);
    }
    return n.func->call(args, clock_);
  }
  // Labels are evaluated and compared in order, and the first equal one wins; the default is
  // evaluated only when none matches.
  [[gnu::noinline]] TexprValue select(const Node& n) {
    TexprValue sel = eval(n.kids[0]);
    for (size_t k = 2; k < n.kids.size(); k += 2)
      if (compareValues(Op::Eq, sel, eval(n.kids[k]))) return eval(n.kids[k + 1]);
    return eval(n.kids[1]);
  }

  // The ^ operator: a zero exponent gives 1, a zero base with a positive
  // exponent 0, a negative base with an integral exponent the power with the
  // sign of the exponent's parity, otherwise e^(y ln x).
  static double power(double x, double y) {
    if (y == 0) return 1;
    if (x == 0 && y > 0) return 0;
    if (x < 0 && y == std::trunc(y)) {
      double m = expr_checkFloat(std::pow(-x, y));
      // An odd integral exponent makes the result negative: (-2)^3 = -8 and (-2)^-1 = -0.5. A zero
      // base with a negative exponent reaches the x <= 0 check below and raises EInvalidOp.
      return std::fmod(y, 2.0) != 0 ? -m : m;
    }
    if (x <= 0) throw TexprFault("EInvalidOp", "Invalid floating point operation");
    return expr_checkFloat(std::pow(x, y));
  }

  const std::vector<Node>& nodes_;
  const TexprClock& clock_;
};

}  // namespace

namespace {

// The parser's node vector lives only for this call; the evaluator uses the parser's clock,
// whether passed in or read on first need.
TexprValue evaluate(const std::string& text, const TexprClock* clock) {
  Parser p(text, clock);
  int32_t root = p.parse();
  Evaluator e(p.nodes, p.clockValue());
  return e.eval(root);
}

}  // namespace

// Every name that reads the current time uses the caller's clock.
TexprValue expr_evaluate(const std::string& text, const TexprClock& clock) { return evaluate(text, &clock); }

// holes lists the Const nodes whose Integer value run() overwrites, in the order of the values
// passed to it.
struct TexprProgram::Impl {
  std::vector<Node> nodes;
  int32_t root = 0;
  std::vector<int32_t> holes;  // node of each hole
  TexprClock clock;
};

TexprProgram::TexprProgram(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TexprProgram::~TexprProgram() = default;

// Returns null when parsing throws a ZError, when the text reads the clock, or when a hole's span
// is not exactly the span of an Integer literal. For "10 + 20", hole {5, 7} finds the literal 20,
// and run with value 7 then gives 17.
std::unique_ptr<TexprProgram> TexprProgram::compile(const std::string& text,
                                                    const std::vector<std::pair<uint32_t, uint32_t>>& holes) {
  auto impl = std::make_unique<Impl>();
  try {
    Parser p(text, nullptr);
    impl->root = p.parse();
    // A program keeps no time of its own, so texts that read the clock are not compiled.
    if (p.clockRead()) return nullptr;
    for (const auto& [b, e] : holes) {
      int32_t found = -1;
      for (const auto& l : p.literals)
        if (l.begin == b && l.end == e) found = l.node;
      if (found < 0 || p.nodes[static_cast<size_t>(found)].type != TexprType::Integer) return nullptr;
      impl->holes.push_back(found);
    }
    // Kept for as long as the line: without the parser's spare room.
    impl->nodes.assign(std::make_move_iterator(p.nodes.begin()), std::make_move_iterator(p.nodes.end()));
  } catch (const ZError&) {
    return nullptr;
  }
  return std::unique_ptr<TexprProgram>(new TexprProgram(std::move(impl)));
}

// values must hold one entry per hole, in hole order. They are written into the stored nodes and
// stay there until the next run.
TexprValue TexprProgram::run(const int64_t* values) {
  Impl& m = *impl_;
  for (size_t k = 0; k < m.holes.size(); ++k) m.nodes[static_cast<size_t>(m.holes[k])].value.i = values[k];
  Evaluator e(m.nodes, m.clock);
  return e.eval(m.root);
}

// Without a clock, the time is read only if the text needs it.
TexprValue expr_evaluate(const std::string& text) { return evaluate(text, nullptr); }
