// EVAL, CMP and PUT prepared once for lines that run again: the words are
// examined once, the composed inner lines prepared once, and an expression
// whose DIM words are integer elements is parsed once into a tree whose
// literals take the elements' values at each run. Anything outside these
// plain cases (output on, help, status items, text values, a changed inner
// line) is left to the handlers, which then do exactly what they always do.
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

bool tablesEmpty() { return interp_substTable()->entryCount() == 0 && interp_symbolTable()->entryCount() == 0; }

bool isIntegerType(TdimType t) {
  switch (t) {
    case TdimType::Byte: case TdimType::I16: case TdimType::I32: case TdimType::I64:
    case TdimType::U16: case TdimType::U32: case TdimType::U64:
      return true;
    default:
      return false;
  }
}

// Prepares a composed inner line; nullptr when that fails.
std::unique_ptr<TpreparedLine> prepared(const std::string& line) {
  auto p = std::make_unique<TpreparedLine>();
  try {
    interp_prepareLine(*p, line, false);
  } catch (...) {
    return nullptr;
  }
  // An inner line lives and is renewed with its outer line: its own text is
  // not looked at again, unless it is what its words are made from.
  if (p->wordsKept) std::string().swap(p->source);
  return p;
}

// Whether a composed line passes the tables unchanged (its words are those of
// the tidy line itself).
bool unchanged(const TpreparedLine& p, const std::string& line) {
  return p.words == str_split(str_normalized(line), ' ');
}

// One word of an EVAL line.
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
  // plain answer.
  if (!tablesEmpty()) {
    const std::string stat = "stat fl=e " + address;
    auto p = prepared(stat);
    if (!p || !unchanged(*p, stat) || !interp_hasCommand(p->keyword)) return false;
  }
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

class CompiledEval : public TcompiledCommand {
 public:
  bool echo = true;
  std::vector<Piece> pieces;
  size_t holes = 0;
  // The two commonest shapes need no tree: a line that is one integer
  // element (its value is the element's, as its literal would give), and a
  // line without DIM words (its value found once).
  bool single = false;
  bool constant = false;
  TexprValue constantValue;

  // Finds the shape of the pieces once they are known.
  void settle() {
    single = pieces.size() == 1 && pieces[0].hole;
    if (holes != 0) return;
    std::string text;
    if (!textOf(text, nullptr, 0, nullptr)) return;
    auto prog = TexprProgram::compile(text, {});
    if (!prog) return;
    try {
      constantValue = prog->run(nullptr);
      constant = true;
    } catch (...) {
      // A failing expression fails at every run: it is left to the tree.
    }
  }

  enum class Outcome { declined, error, value };

  // The expression's value as EVAL finds it; declined when the handler
  // must run instead (output on, an element that does not read), error for
  // what EVAL reports as "_ERR_" (a parser error, an empty expression). A
  // fault of the evaluation is thrown, as from the handler.
  Outcome compute(TexprValue& value) {
    if (echo && echoOn()) return Outcome::declined;
    if (constant) {
      value = constantValue;
      return Outcome::value;
    }
    if (single) {
      int64_t x;
      bool beyond;
      if (!dim_readIntegerElem(*pieces[0].dim, pieces[0].index, x, beyond)) return Outcome::declined;
      // "-9223372036854775808" and values beyond the signed range read as
      // Float literals: those go the general way below.
      if (!beyond && x != INT64_MIN) {
        value = TexprValue::integer(x);
        return Outcome::value;
      }
    }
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

  bool run(std::string& result) override {
    TexprValue v;
    switch (compute(v)) {
      case Outcome::declined: return false;
      case Outcome::error: result = "_ERR_"; return true;
      case Outcome::value: break;
    }
    result = "_ERR_";
    result = expr_resultText(v);
    return true;
  }

  static constexpr size_t kMaxHoles = 16;

 private:
  struct Shape {
    uint64_t negative;
    std::unique_ptr<TexprProgram> program;  // nullptr: evaluated from text
  };
  std::vector<Shape> shapes_;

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
      std::string digits;
      if (negative >> h & 1)
        digits = values[h] < 0 ? num_str(values[h]) : "-" + num_str(values[h]);
      else
        digits = values[h] < 0 ? num_strU(static_cast<uint64_t>(values[h])) : num_str(values[h]);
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

  TexprProgram* program(uint64_t negative, const int64_t* values) {
    for (auto& s : shapes_)
      if (s.negative == negative) return s.program.get();
    std::string text;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::unique_ptr<TexprProgram> prog;
    if (textOf(text, &spans, negative, values) && spans.size() == holes)
      prog = TexprProgram::compile(text, spans);
    // A few sign patterns at most: beyond them the text is evaluated.
    if (shapes_.size() >= 8) return nullptr;
    shapes_.push_back({negative, std::move(prog)});
    return shapes_.back().program.get();
  }
};

std::unique_ptr<TcompiledCommand> compileEval(const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "_ERR_");
  auto c = std::make_unique<CompiledEval>();
  for (size_t i = 1; i < w.size(); ++i) {
    if (a.flagWord(w[i])) {
      if (a.stopped()) return nullptr;
      if (w[i].find_first_of("Hh", 3) != std::string::npos) return nullptr;
      continue;
    }
    Piece p;
    if (integerElement(w[i], p.dim, p.index)) {
      p.hole = true;
      ++c->holes;
    } else if (readsDim(w[i])) {
      return nullptr;  // a status item or a text value: read by the handler
    } else {
      p.text = eval_wordText(w[i]);
    }
    c->pieces.push_back(std::move(p));
  }
  if (c->holes > CompiledEval::kMaxHoles) return nullptr;
  c->settle();
  c->echo = a.echo;
  return c;
}

// What an inner EVAL line gives, as the dispatcher would run it: its result
// text, and for an Integer or Boolean value that text's number.
struct Inner {
  std::string text;
  bool isInteger = false;
  int64_t number = 0;
};

void runInner(TpreparedLine& p, Inner& out) {
  out.isInteger = false;
  auto* ce = dynamic_cast<CompiledEval*>(p.compiled.get());
  if (!ce || interp_nestDepth() >= kDispatchNestMax) {
    interp_runPrepared(out.text, p, false);
    return;
  }
  TexprValue v;
  CompiledEval::Outcome o;
  try {
    o = ce->compute(v);
    if (o == CompiledEval::Outcome::value) {
      if (v.type == TexprType::Integer || v.type == TexprType::Boolean) {
        out.isInteger = true;
        out.number = v.type == TexprType::Integer ? v.i : (v.b ? -1 : 0);
        out.text.clear();  // made only when asked for
        return;
      }
      out.text = expr_resultText(v);
      return;
    }
  } catch (...) {
    out.text = "_ERR_";  // the dispatcher's answer to any failure
    return;
  }
  if (o == CompiledEval::Outcome::error) {
    out.text = "_ERR_";
    return;
  }
  interp_runPrepared(out.text, p, false);
}

const std::string& textOf(Inner& r) {
  if (r.isInteger && r.text.empty()) r.text = num_str(r.number);
  return r.text;
}

// CMP: its two sides' EVAL lines prepared once.
class CompiledCmp : public TcompiledCommand {
 public:
  bool echo = true;
  std::string op;
  std::unique_ptr<TpreparedLine> side[2];

  bool run(std::string& result) override {
    if (echo && echoOn()) return false;
    Inner r[2];
    runInner(*side[0], r[0]);
    runInner(*side[1], r[1]);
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
};

std::unique_ptr<TcompiledCommand> compileCmp(const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "-1");
  auto c = std::make_unique<CompiledCmp>();
  for (size_t i = 1; i < w.size(); ++i) {
    if (a.flagWord(w[i])) {
      if (a.stopped() || w[i].find_first_of("Vv", 3) != std::string::npos) return nullptr;
      w[i].clear();
      continue;
    }
    if (str_equalsCi(w[i], "HELP")) return nullptr;
    if (c->op.empty() && cmp_isOperator(w[i])) {
      c->op = w[i];
      w[i].clear();
    }
  }
  if (w.size() < 5) return nullptr;
  std::string expr[2];
  int s = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == ",") {
      s = 1;
      continue;
    }
    expr[s] += ' ';
    expr[s] += w[i];
  }
  for (int k = 0; k < 2; ++k)
    if (!(c->side[k] = prepared("eval fl=e " + expr[k]))) return nullptr;
  c->echo = a.echo;
  return c;
}

// PUT: the destination and the expression's EVAL line prepared once; while
// no table can change the composed WRITE line, the value is written as that
// line would write it, without composing it.
class CompiledPut : public TcompiledCommand {
 public:
  bool echo = true;
  std::string dest;
  TdimPtr dim;  // the destination, when it is a data element
  int32_t index = 0;
  bool directWrite = false;
  std::unique_ptr<TpreparedLine> eval;

  bool run(std::string& result) override {
    if (echo && echoOn()) return false;
    result = "_ERR_";
    TdimVal buf;
    if (!(dim ? dim_readElem(*dim, index, buf) : dim_accessElement(dest, buf, 'R'))) return true;
    Inner value;
    runInner(*eval, value);
    std::string r = textOf(value);
    if (r == "_ERR_") return true;
    if (r.empty()) {
      if (buf.typeName != "STR") return true;
      r = "'";
    }
    std::string w;
    bool plain = directWrite;
    for (unsigned char ch : r) plain = plain && ch > ' ';
    if (!plain) {
      w = interp_exec("write fl=e " + dest + " " + r);
    } else if (interp_nestDepth() >= kDispatchNestMax) {
      w = "_ERR_";  // as the composed line would end at the nesting bound
    } else {
      try {
        w = data_writeElement(*dim, index, dest, r);
      } catch (...) {
        w = "_ERR_";
      }
    }
    if (w == "0") result = "0";
    return true;
  }
};

std::unique_ptr<TcompiledCommand> compilePut(const std::vector<std::string>& words) {
  std::string dummy;
  std::vector<std::string> w = words;
  TcmdArgs a(dummy, w, "_ERR_");
  auto c = std::make_unique<CompiledPut>();
  bool haveDest = false;
  std::vector<std::string> exprWords;
  for (size_t i = 1; i < w.size(); ++i) {
    if (haveDest) {
      exprWords.push_back(w[i]);
      continue;
    }
    if (a.flagWord(w[i])) {
      if (a.stopped() || w[i].find_first_of("Hh", 3) != std::string::npos) return nullptr;
      continue;
    }
    c->dest = str_upper(str_normalized(w[i]));
    haveDest = true;
  }
  if (!haveDest || exprWords.empty()) return nullptr;
  if (!(c->eval = prepared("eval fl=e " + str_join(exprWords, " ")))) return nullptr;
  if (!dim_dataElementOf(c->dest, c->dim, c->index)) c->dim.reset();
  // The WRITE line "write fl=e DEST VALUE" is tidy when DEST and VALUE hold
  // no blanks; with no table entries it reaches WRITE as those four words.
  bool plainDest = !c->dest.empty();
  for (unsigned char ch : c->dest) plainDest = plainDest && ch > ' ';
  c->directWrite = c->dim && plainDest && tablesEmpty() && interp_hasCommand("WRITE");
  c->echo = a.echo;
  return c;
}

}  // namespace

void data_registerCompilers() {
  interp_setDimGenerationSource(dim_listGeneration);
  interp_addCompiler("EVAL", compileEval);
  interp_addCompiler("CMP", compileCmp);
  interp_addCompiler("PUTVAL", compilePut);
}
