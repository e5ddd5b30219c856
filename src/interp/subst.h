// Substitutions and symbols: the tables that LOADSUB and LOADSYM load and the
// dispatcher applies to every line. A table is immutable once built and is
// replaced whole, so a reader on any thread sees the old table or the new.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "interp/symbols.h"

struct TpatternIndex;

class TsubstTable {
 public:
  enum Kind { substitutions, symbols };
  // lines: line 0 the source's header, then head lines (">" + text) and
  // patterns. A symbol table's lines are tidied and "> " becomes ">".
  static std::shared_ptr<const TsubstTable> build(Kind kind, TopArrOfAnsiString lines);
  static const std::shared_ptr<const TsubstTable>& empty();

  Kind kind() const { return kind_; }
  const TopArrOfAnsiString& lines() const { return lines_; }
  // Every pattern that has a head, in table order, with its result text.
  size_t entryCount() const { return entries_.size(); }
  // The command with the table applied: substitutions as they are, symbols
  // only where a pattern ends where a word ends, the result tidied.
  std::string apply(const std::string& command) const;
  // The pattern after the first head equal to text (any case), or text.
  std::string reverse(const std::string& text) const;
  // The patterns (upper case) of before and after that differ between the
  // two tables, the ones whose order changed included: a line in which none
  // of them occurs is changed by after exactly as by before.
  static std::vector<std::string_view> changedPatterns(const TsubstTable& before, const TsubstTable& after);
  // The parsed NUV sections (symbol tables only). Pointers found in them stay
  // valid while the caller holds this table's shared_ptr.
  const TnuvSymbols& nuv() const { return nuv_; }

  ~TsubstTable();
  TsubstTable(const TsubstTable&) = delete;
  TsubstTable& operator=(const TsubstTable&) = delete;

 private:
  struct Entry {
    std::string patternUpper;
    std::string replacement;
  };
  TsubstTable() = default;
  Kind kind_ = substitutions;
  TopArrOfAnsiString lines_;
  std::vector<Entry> entries_;
  std::unique_ptr<TpatternIndex> index_;
  TnuvSymbols nuv_;
};

// Where a table is published: a reader takes the whole table in force, a load
// puts a complete new one in its place. A mutex guards only the pointer copy
// (this library's atomic<shared_ptr> is not clean under ThreadSanitizer).
class TtableSlot {
 public:
  std::shared_ptr<const TsubstTable> load() const {
    std::lock_guard<std::mutex> g(m_);
    return p_;
  }
  // Puts t in force (nullptr: no table) and tells the prepared lines which
  // patterns changed, so that only lines those patterns could touch are
  // prepared again.
  void store(std::shared_ptr<const TsubstTable> t);
  // Whether the table in force has patterns (one atomic read).
  bool hasEntries() const { return entries_.load(std::memory_order_acquire) > 0; }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const TsubstTable> p_;
  std::atomic<size_t> entries_{0};
};

// The loaded tables: null until the first load; read them through the
// accessors, which give an empty table then.
extern TtableSlot substTable;
extern TtableSlot symbolTable;
std::shared_ptr<const TsubstTable> interp_substTable();
std::shared_ptr<const TsubstTable> interp_symbolTable();
// Whether neither table has a pattern (two atomic reads).
bool interp_tablesEmpty();

// Applied by the dispatcher, in this order, to every line it does not skip.
std::string interp_applySubst(const std::string& line);
std::string interp_applySymbols(const std::string& line);
// The first symbol of a result text, or the text itself.
std::string interp_reverseSymbol(const std::string& text);

// LOADSUB and LOADSYM.
void cmd_loadSubst(std::string& result, std::vector<std::string>& words);
