// EVAL, CMP and PUT prepared once for lines that run again: the words are
// examined once, the composed inner EVAL lines prepared once and kept inline
// in their command's form, and an expression whose DIM words are integer
// elements is parsed once into a tree whose literals take the elements'
// values at each run. Anything outside these plain cases (output on, help,
// status items, text values, an inner line the tables change into another
// command) is left to the handlers, which then do exactly what they always do.
#include <memory>

#include "common/globals.h"
#include "common/numbers.h"
#include "common/text.h"
#include "data/data_internal.h"
#include "dim/dim_store.h"
#include "expr/expr.h"
#include "interp/interp.h"
#include "interp/prepared.h"
#include "interp/subst.h"

namespace {

bool isIntegerType(TdimType t) {
  switch (t) {
    case TdimType::Byte: case TdimType::I16: case TdimType::I32: case TdimType::I64:
    case TdimType::U16: case TdimType::U32: case TdimType::U64:
      return true;
    default:
      return false;
  }
}

// Notes the DIM name an address word begins with (the text before its first
// "."): a DIM of that name made or deleted changes what the word reads.
void noteDimWord(const std::string& w) {
  std::string_view s(w);
  if (s.size() > 1 && s[0] == '"') s.remove_prefix(1);
  size_t dot = s.find('.');
  if (dot != std::string_view::npos && dot != 0) interp_notePreparedDimName(str_upper(s.substr(0, dot)));
}

// Whether a composed line, with the tables in force, reaches the dispatcher
// as it is (no table entry changes it) and names a command that is there.
bool passesUnchanged(const std::string& line) {
  TpreparedLine p;
  try {
    interp_prepareLine(p, line, {});
  } catch (...) {
    return false;
  }
  return p.words == TprepWords::fromLine && p.entry >= 0 && interp_hasCommand(line.substr(0, line.find(' ')));
}

// One word of an EVAL line in the general shape.
struct Piece {
  bool hole = false;
  std::string text;  // a fixed piece's text
  TdimPtr dim;       // a hole's element
  int32_t index = 0;
};

// The element an EVAL word reads, when it is a plain integer element of a
// data DIM whose value text is its decimal number (no status item, no type
// specifier); false otherwise.
bool integerElement(const std::string& w, TdimPtr& dim, int32_t& index) {
  if (w.size() > 1 && w[0] == '"') return false;
  std::string address, typeSpec;
  data_splitSpec(w, address, typeSpec);
  if (!typeSpec.empty() || dim_hasStatForm(address)) return false;
  // With tables loaded the value reader offers the word to DIMSTAT first,
  // through a composed line: only a line the tables leave as it is gives the
  // plain answer. Without tables the line is not composed, but a table
  // loaded later may change it: it counts as a text the tables apply to.
  const std::string stat = "stat fl=e " + address;
  if (interp_tablesEmpty())
    interp_notePreparedTableText(stat);
  else if (!passesUnchanged(stat))
    return false;
  TdimPtr d;
  int32_t idx;
  if (!dim_dataElementOf(address, d, idx) || !isIntegerType(d->type)) return false;
  dim = std::move(d);
  index = idx;
  return true;
}

// Whether an EVAL word's contribution depends on the DIMs' contents (a DIM
// word of any kind): such words are read at each run.
bool readsDim(const std::string& w) {
  std::string address, typeSpec;
  data_splitSpec(w.size() > 1 && w[0] == '"' ? w.substr(1) : w, address, typeSpec);
  size_t dot = address.find('.');
  return dot != std::string::npos && dot != 0 && dim_find(address.substr(0, dot));
}

// An integer element's value as the value reader writes it (negative set:
// it is negative; values: the magnitudes kept for the tree's literals).
std::string holeDigits(bool negative, int64_t v) {
  if (negative) return v < 0 ? num_str(v) : "-" + num_str(v);
  return v < 0 ? num_strU(static_cast<uint64_t>(v)) : num_str(v);
}

enum class Outcome { declined, error, value };

// Whether text is an integer literal as the number formatter writes a value
// of 0 or more (no sign, no leading zeros), with that value.
bool plainLiteral(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  value = static_cast<int64_t>(v);
  return num_str(value) == text;
}

// The expression of an EVAL line with holes: its pieces, and the trees
// parsed for the sign patterns of the holes' values met so far.
class EvalGeneral {
 public:
  std::vector<Piece> pieces;
  uint32_t holes = 0;
  std::unique_ptr<TexprValue> constant;  // the value of a line without DIM words that is no integer
  static constexpr size_t kMaxHoles = 16;

  // The expression text as the handler builds it, and the spans of the
  // holes' digits; false when it is empty.
  bool textOf(std::string& text, std::vector<std::pair<uint32_t, uint32_t>>* spans, uint64_t negative,
              const int64_t* values) const {
    bool tidy = false;
    size_t h = 0;
    for (const Piece& p : pieces) {
      if (!p.hole) {
        eval_addPiece(text, tidy, p.text);
        continue;
      }
      // A value read as text (beyond the literals' range) is written as the
      // value reader would write it.
      std::string digits = holeDigits(negative >> h & 1, values[h]);
      size_t at = text.empty() ? 0 : text.size() + 1;
      eval_addPiece(text, tidy, digits);
      if (spans) {
        size_t b = at + (digits[0] == '-' ? 1 : 0);
        spans->push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(at + digits.size())});
      }
      ++h;
    }
    eval_tidyText(text, tidy);
    if (tidy && spans) spans->clear();
    return !text.empty();
  }

  Outcome compute(TexprValue& value) {
    int64_t values[kMaxHoles];
    uint64_t negative = 0;
    bool textOnly = false;
    size_t h = 0;
    for (const Piece& p : pieces) {
      if (!p.hole) continue;
      int64_t x;
      bool beyond;
      if (!dim_readIntegerElem(*p.dim, p.index, x, beyond)) return Outcome::declined;
      if (beyond) {
        // Beyond the literals' range: read as text (kept as its bits, not negative).
        textOnly = true;
      } else if (x == INT64_MIN) {
        // The most negative value has no positive literal: read as text.
        textOnly = true;
        negative |= uint64_t(1) << h;
      } else if (x < 0) {
        negative |= uint64_t(1) << h;
        x = -x;
      }
      values[h++] = x;
    }
    try {
      TexprProgram* prog = textOnly ? nullptr : program(negative, values);
      if (prog) {
        value = prog->run(values);
      } else {
        std::string expr;
        if (!textOf(expr, nullptr, negative, values)) return Outcome::error;
        value = expr_evaluate(expr);
      }
    } catch (const TexprError&) {
      return Outcome::error;
    }
    return Outcome::value;
  }

  size_t bytes() const {
    size_t n = sizeof(*this) + pieces.capacity() * sizeof(Piece) + more_.capacity() * sizeof(Shape);
    for (const Piece& p : pieces) n += p.text.capacity() > 15 ? p.text.capacity() + 1 : 0;
    return n;
  }

 private:
  // The tree for one sign pattern of the holes (nullptr: evaluated from text).
  struct Shape {
    uint64_t negative;
    std::unique_ptr<TexprProgram> program;
  };
  // The first pattern met is kept here, a few later ones beside it.
  bool haveFirst_ = false;
  Shape first_{0, nullptr};
  std::vector<Shape> more_;

  TexprProgram* program(uint64_t negative, const int64_t* values) {
    if (haveFirst_ && first_.negative == negative) return first_.program.get();
    for (auto& s : more_)
      if (s.negative == negative) return s.program.get();
    std::string text;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::unique_ptr<TexprProgram> prog;
    if (textOf(text, &spans, negative, values) && spans.size() == holes)
      prog = TexprProgram::compile(text, spans);
    if (!haveFirst_) {
      haveFirst_ = true;
      first_ = {negative, std::move(prog)};
      return first_.program.get();
    }
    // A few sign patterns at most: beyond them the text is evaluated.
    if (more_.size() >= 7) return nullptr;
    more_.push_back({negative, std::move(prog)});
    return more_.back().program.get();
  }
};

// An EVAL line's expression, kept inline in its command's form. The
// commonest shapes need no block of their own: a line that is one integer
// element (its value is the element's, as its literal would give), one
// integer element and "+", "-" or "*" with an integer literal (a counter, a
// scaled value: the element's literal binds tighter than the operator, so the
// value is the integer operation's), and a line without DIM words whose value
// is an integer (found once).
struct EvalForm {
  enum class Shape : uint8_t { single, elemOpConst, constInteger, constant, general };
  Shape shape = Shape::general;
  bool echo = true;
  TexprType constType = TexprType::Integer;
  char op = 0;        // elemOpConst: '+', '-' or '*'
  int32_t index = 0;  // single, elemOpConst: the element
  int64_t constI = 0; // constInteger: the value; elemOpConst: the literal
  TdimPtr dim;
  std::unique_ptr<EvalGeneral> general;  // general, and constant's value

  size_t bytes() const { return general ? general->bytes() : 0; }

  // The expression's value as EVAL finds it; declined when the handler
  // must run instead (output on, an element that does not read), error for
  // what EVAL reports as "_ERR_" (a parser error, an empty expression). A
  // fault of the evaluation is thrown, as from the handler.
  Outcome compute(TexprValue& value) {
    if (echo && echoOn()) return Outcome::declined;
    switch (shape) {
      case Shape::constInteger:
        value = constType == TexprType::Boolean ? TexprValue::boolean(constI != 0) : TexprValue::integer(constI);
        return Outcome::value;
      case Shape::constant: value = *general->constant; return Outcome::value;
      case Shape::elemOpConst: {
        int64_t x, z = 0;
        bool beyond;
        if (!dim_readIntegerElem(*dim, index, x, beyond)) return Outcome::declined;
        if (!beyond && x != INT64_MIN) {
          const bool overflow = op == '+'   ? __builtin_add_overflow(x, constI, &z)
                                : op == '-' ? __builtin_sub_overflow(x, constI, &z)
                                            : __builtin_mul_overflow(x, constI, &z);
          if (!overflow) {
            value = TexprValue::integer(z);
            return Outcome::value;
          }
        }
        // Beyond the literals' range, or an overflow (the evaluator's fault):
        // evaluated from the text the handler would build.
        try {
          value = expr_evaluate(holeDigits(x < 0 && !beyond, x) + " " + op + " " + num_str(constI));
        } catch (const TexprError&) {
          return Outcome::error;
        }
        return Outcome::value;
      }
      case Shape::single: {
        int64_t x;
        bool beyond;
        if (!dim_readIntegerElem(*dim, index, x, beyond)) return Outcome::declined;
        // "-9223372036854775808" and values beyond the signed range read as
        // Float literals: those are evaluated from their text.
        if (!beyond && x != INT64_MIN) {
          value = TexprValue::integer(x);
          return Outcome::value;
        }
        try {
          value = expr_evaluate(holeDigits(x < 0 && !beyond, x));
        } catch (const TexprError&) {
          return Outcome::error;
        }
        return Outcome::value;
      }
      case Shape::general: break;
    }
    return general->compute(value);
  }
};

// Builds the form of an EVAL line's words; false when they are left to the handler.
bool compileEvalForm(EvalForm& f, const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "_ERR_");
  TevalWords ew;
  if (!eval_readWords(a, ew) || ew.help) return false;
  auto g = std::make_unique<EvalGeneral>();
  for (size_t i : ew.expr) {
    noteDimWord(w[i]);
    Piece p;
    if (integerElement(w[i], p.dim, p.index)) {
      p.hole = true;
      ++g->holes;
    } else if (readsDim(w[i])) {
      return false;  // a status item or a text value: read by the handler
    } else {
      p.text = eval_wordText(w[i]);
    }
    g->pieces.push_back(std::move(p));
  }
  if (g->holes > EvalGeneral::kMaxHoles) return false;
  f.echo = a.echo;
  if (g->pieces.size() == 1 && g->pieces[0].hole) {
    f.shape = EvalForm::Shape::single;
    f.dim = std::move(g->pieces[0].dim);
    f.index = g->pieces[0].index;
    return true;
  }
  if (g->pieces.size() == 3 && g->pieces[0].hole && !g->pieces[1].hole && !g->pieces[2].hole &&
      (g->pieces[1].text == "+" || g->pieces[1].text == "-" || g->pieces[1].text == "*") &&
      plainLiteral(g->pieces[2].text, f.constI)) {
    f.shape = EvalForm::Shape::elemOpConst;
    f.op = g->pieces[1].text[0];
    f.dim = std::move(g->pieces[0].dim);
    f.index = g->pieces[0].index;
    return true;
  }
  if (g->holes == 0) {
    // Without DIM words the value is found once; a failing expression fails
    // at every run and is left to the general shape.
    std::string text;
    if (g->textOf(text, nullptr, 0, nullptr)) {
      if (auto prog = TexprProgram::compile(text, {})) {
        try {
          TexprValue v = prog->run(nullptr);
          if (v.type == TexprType::Integer || v.type == TexprType::Boolean) {
            f.shape = EvalForm::Shape::constInteger;
            f.constType = v.type;
            f.constI = v.type == TexprType::Integer ? v.i : v.b;
          } else {
            f.shape = EvalForm::Shape::constant;
            g->pieces.clear();
            g->pieces.shrink_to_fit();
            g->constant = std::make_unique<TexprValue>(std::move(v));
            f.general = std::move(g);
          }
          return true;
        } catch (...) {
        }
      }
    }
  }
  g->pieces.shrink_to_fit();
  f.shape = EvalForm::Shape::general;
  f.general = std::move(g);
  return true;
}

class CompiledEval : public TcompiledCommand {
 public:
  EvalForm form;

  bool run(std::string& result) override {
    TexprValue v;
    switch (form.compute(v)) {
      case Outcome::declined: return false;
      case Outcome::error: result = "_ERR_"; return true;
      case Outcome::value: break;
    }
    result = "_ERR_";
    result = expr_resultText(v);
    return true;
  }
  size_t bytes() const override { return sizeof(*this) + form.bytes(); }
};

std::unique_ptr<TcompiledCommand> compileEval(const std::vector<std::string>& words) {
  auto c = std::make_unique<CompiledEval>();
  if (!compileEvalForm(c->form, words)) return nullptr;
  return c;
}

// A composed EVAL line ("eval fl=e " + expression) prepared into a form, as
// the dispatcher would run it: false when the tables make it anything else
// than a compiled EVAL.
bool composedEval(EvalForm& f, const std::string& line) {
  TpreparedLine p;
  try {
    interp_prepareLine(p, line, {});
  } catch (...) {
    return false;
  }
  auto* ce = dynamic_cast<CompiledEval*>(p.compiled.get());
  if (!ce) return false;
  f = std::move(ce->form);
  return true;
}

// What an inner EVAL line gives, as the dispatcher would run it: its result
// text, and for an Integer or Boolean value that text's number.
struct Inner {
  std::string text;
  bool isInteger = false;
  int64_t number = 0;
};

// Runs an inner EVAL form; false when it declines (nothing has been done).
bool runInner(EvalForm& f, Inner& out) {
  out.isInteger = false;
  if (interp_nestDepth() >= kDispatchNestMax) {
    out.text = "_ERR_";  // the composed line would end at the nesting bound
    return true;
  }
  TexprValue v;
  try {
    switch (f.compute(v)) {
      case Outcome::declined: return false;
      case Outcome::error: out.text = "_ERR_"; return true;
      case Outcome::value: break;
    }
    if (v.type == TexprType::Integer || v.type == TexprType::Boolean) {
      out.isInteger = true;
      out.number = v.type == TexprType::Integer ? v.i : (v.b ? -1 : 0);
      out.text.clear();  // made only when asked for
      return true;
    }
    out.text = expr_resultText(v);
  } catch (...) {
    out.text = "_ERR_";  // the dispatcher's answer to any failure
  }
  return true;
}

const std::string& textOf(Inner& r) {
  if (r.isInteger && r.text.empty()) r.text = num_str(r.number);
  return r.text;
}

// CMP: its two sides' EVAL lines prepared once.
class CompiledCmp : public TcompiledCommand {
 public:
  bool echo = true;
  std::string op;  // at most two characters: kept in the string itself
  EvalForm side[2];

  bool run(std::string& result) override {
    if (echo && echoOn()) return false;
    Inner r[2];
    if (!runInner(side[0], r[0]) || !runInner(side[1], r[1])) return false;
    result = "-1";
    if ((!r[0].isInteger && r[0].text == "_ERR_") || (!r[1].isInteger && r[1].text == "_ERR_")) return true;
    if (op.empty()) return true;
    bool holdsNow;
    if (r[0].isInteger && r[1].isInteger) {
      holdsNow = cmp_holdsInt(op, r[0].number, r[1].number);
    } else {
      char mode;
      holdsNow = cmp_holds(op, textOf(r[0]), textOf(r[1]), mode);
    }
    result = holdsNow ? "1" : "0";
    return true;
  }
  size_t bytes() const override { return sizeof(*this) + side[0].bytes() + side[1].bytes(); }
};

std::unique_ptr<TcompiledCommand> compileCmp(const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "-1");
  TcmpWords cw;
  if (!cmp_readWords(a, cw) || cw.help || cw.verbose || !cw.enough) return nullptr;
  auto c = std::make_unique<CompiledCmp>();
  c->op = cw.op;
  const std::string* expr = cw.expr;
  for (int k = 0; k < 2; ++k)
    if (!composedEval(c->side[k], "eval fl=e " + expr[k])) return nullptr;
  c->echo = a.echo;
  return c;
}

// PUT: the destination and the expression's EVAL line prepared once; while
// no table has patterns that could change the composed WRITE line, the value
// is written as that line would write it, without composing it.
class CompiledPut : public TcompiledCommand {
 public:
  bool echo = true;
  bool directWrite = false;
  int32_t index = 0;
  std::string dest;
  TdimPtr dim;  // the destination, when it is a data element
  EvalForm eval;

  bool run(std::string& result) override {
    if (echo && echoOn()) return false;
    // While a table has patterns the composed WRITE line goes through them.
    const bool direct = directWrite && interp_tablesEmpty();
    // The handler reads the destination first. A direct write reads it
    // itself, and a failed read gives the same result there: the
    // expression (which changes nothing) may come first.
    TdimVal buf;
    bool haveBuf = false;
    if (!direct) {
      if (!(dim ? dim_readElem(*dim, index, buf) : dim_accessElement(dest, buf, 'R'))) {
        result = "_ERR_";
        return true;
      }
      haveBuf = true;
    }
    Inner value;
    if (!runInner(eval, value)) return false;
    result = "_ERR_";
    // An integer value written directly needs no text: its decimal text
    // always converts to it.
    const bool integer = direct && value.isInteger;
    std::string r = integer ? std::string() : textOf(value);
    if (r == "_ERR_") return true;
    if (integer) {
      const std::string w = writeDirect([&] { return data_writeInteger(*dim, index, value.number); });
      if (w == "0") result = "0";
      return true;
    }
    if (r.empty()) {
      if (!haveBuf && !dim_readElem(*dim, index, buf)) return true;
      if (buf.typeName != "STR") return true;
      r = "'";
    }
    std::string w;
    bool plain = direct;
    for (unsigned char ch : r) plain = plain && ch > ' ';
    if (!plain)
      w = interp_run("write fl=e " + dest + " " + r);
    else
      w = writeDirect([&] { return data_writeElement(*dim, index, dest, r); });
    if (w == "0") result = "0";
    return true;
  }
  // The result of a write done without composing its WRITE line, as that
  // line would give it: "_ERR_" at the nesting bound or on a failure.
  template <class F>
  static std::string writeDirect(F write) {
    if (interp_nestDepth() >= kDispatchNestMax) return "_ERR_";
    try {
      return write();
    } catch (...) {
      return "_ERR_";
    }
  }
  size_t bytes() const override {
    return sizeof(*this) + (dest.capacity() > 15 ? dest.capacity() + 1 : 0) + eval.bytes();
  }
};

std::unique_ptr<TcompiledCommand> compilePut(const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "_ERR_");
  TputWords pw;
  if (!put_readWords(a, pw) || pw.help || !pw.haveDest || pw.expr.empty()) return nullptr;
  auto c = std::make_unique<CompiledPut>();
  c->dest = std::move(pw.dest);
  if (!composedEval(c->eval, "eval fl=e " + str_join(pw.expr, " "))) return nullptr;
  noteDimWord(c->dest);
  if (!dim_dataElementOf(c->dest, c->dim, c->index)) c->dim.reset();
  // The WRITE line "write fl=e DEST VALUE" is tidy when DEST and VALUE hold
  // no blanks; while no table has patterns it reaches WRITE as those four
  // words (looked at in each run).
  bool plainDest = !c->dest.empty();
  for (unsigned char ch : c->dest) plainDest = plainDest && ch > ' ';
  c->directWrite = c->dim && plainDest && interp_hasCommand("WRITE");
  c->echo = a.echo;
  return c;
}

}  // namespace

void data_registerCompilers() {
  interp_addCompiler("EVAL", compileEval);
  interp_addCompiler("CMP", compileCmp);
  interp_addCompiler("PUTVAL", compilePut);
}
