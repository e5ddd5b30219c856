#include "interp/prepared.h"

#include <atomic>
#include <unordered_map>

#include "interp/interp.h"
#include "interp/subst.h"

namespace {

std::atomic<bool> gOn{true};
std::atomic<uint64_t (*)()> gDimGeneration{nullptr};

// One thread's prepared lines, by text, for lines run with and without
// substitutions. An entry is shared with the run that uses it, so emptying
// the cache (at its cap) or renewing an entry never pulls a preparation from
// under a line that is still running (a macro that runs itself, a nested
// LOADSUB).
struct Cache {
  std::unordered_map<std::string, std::shared_ptr<TpreparedLine>> byText[2];
  size_t bytes = 0;

  size_t size() const { return byText[0].size() + byText[1].size(); }
  void clear() {
    byText[0].clear();
    byText[1].clear();
    bytes = 0;
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

}  // namespace

TprepStamp TprepStamp::now() {
  TprepStamp s;
  s.subst = substTable.generation();
  s.symbols = symbolTable.generation();
  auto dims = gDimGeneration.load(std::memory_order_acquire);
  s.dims = dims ? dims() : 0;
  s.commands = interp_commandGeneration();
  return s;
}

size_t TpreparedLine::bytes() const {
  size_t n = sizeof(TpreparedLine) + source.capacity() + keyword.capacity();
  for (const auto& w : words) n += sizeof(std::string) + (w.capacity() > 15 ? w.capacity() : 0);
  return n;
}

void interp_setDimGenerationSource(uint64_t (*source)()) { gDimGeneration.store(source); }

bool interp_preparedValid(const TpreparedLine& p, const std::string& line, bool noSubst) {
  return p.noSubst == noSubst && p.stamp == TprepStamp::now() && p.source == line;
}

void interp_setPreparedLines(bool on) { gOn.store(on); }
bool interp_preparedLines() { return gOn.load(std::memory_order_relaxed); }

size_t interp_preparedCacheSize() { return cache().size(); }
void interp_clearPreparedCache() { cache().clear(); }

namespace {

// Preparing may fail (a substitution out of memory): the line then gives
// "_ERR_", as the dispatcher's own frame would, and nothing is kept.
bool prepareOrFail(TpreparedLine& p, std::string& result, const std::string& line, bool noSubst) {
  try {
    interp_prepareLine(p, line, noSubst);
    return true;
  } catch (...) {
    result = "_ERR_";
    return false;
  }
}

}  // namespace

void interp_execCached(std::string& result, const std::string& line, bool quiet, bool noSubst) {
  if (interp_nestDepth() >= kDispatchNestMax) {
    result = "_ERR_";
    return;
  }
  Cache& c = cache();
  auto& map = c.byText[noSubst ? 1 : 0];
  std::shared_ptr<TpreparedLine> p;
  auto it = map.find(line);
  if (it != map.end()) {
    p = it->second;
    if (!(p->stamp == TprepStamp::now())) {
      // Made under other tables: made again, in a new record (the old one
      // may still be running further up this thread).
      auto fresh = std::make_shared<TpreparedLine>();
      // The line is copied first: a caller may pass one text as result and line.
      std::string text = line;
      if (!prepareOrFail(*fresh, result, text, noSubst)) return;
      c.bytes = c.bytes - p->bytes() + fresh->bytes();
      it->second = fresh;
      p = std::move(fresh);
    }
  } else {
    p = std::make_shared<TpreparedLine>();
    std::string text = line;
    if (!prepareOrFail(*p, result, text, noSubst)) return;
    size_t b = p->bytes() + text.size();
    if (c.size() >= kPreparedCacheLines || c.bytes + b > kPreparedCacheBytes) c.clear();
    map.emplace(std::move(text), p);
    c.bytes += b;
  }
  interp_runPrepared(result, *p, quiet);
}

void interp_execCommandIn(std::unique_ptr<TpreparedLine>& slot, std::string& result, const std::string& line,
                          bool quiet, bool noSubst) {
  if (!interp_preparedLines()) {
    interp_execCommand(result, line, quiet, noSubst);
    return;
  }
  if (interp_nestDepth() >= kDispatchNestMax) {
    result = "_ERR_";
    return;
  }
  if (!slot || !interp_preparedValid(*slot, line, noSubst)) {
    auto fresh = std::make_unique<TpreparedLine>();
    std::string text = line;
    if (!prepareOrFail(*fresh, result, text, noSubst)) return;
    slot = std::move(fresh);
  }
  interp_runPrepared(result, *slot, quiet);
}

void interp_execCommandSlot(TlineSlot& slot, std::string& result, const std::string& line, bool quiet,
                            bool noSubst) {
  interp_execCommandIn(slot.get(), result, line, quiet, noSubst);
}

void interp_execSilentSlot(TlineSlot& slot, std::string& result, const std::string& line, bool noSubst) {
  if (!interp_preparedLines()) {
    interp_execSilent(result, line, noSubst);
    return;
  }
  bool wasRefused = interp_consoleOnlyRefused();
  interp_setConsoleOnlyRefused(true);
  try {
    // The rewritten line depends on the line alone: it is kept with the slot
    // (and worked out before result is cleared: a caller may pass one text as both).
    if (!slot.silentAny || slot.silentFrom != line || slot.silentNoSubstIn != noSubst) {
      slot.silentAny = false;
      bool n = noSubst;
      std::string from = line;
      slot.silentRuns = interp_silentLine(slot.silentLine, from, n);
      slot.silentNoSubst = n;
      slot.silentFrom = std::move(from);
      slot.silentNoSubstIn = noSubst;
      slot.silentAny = true;
    }
    result.clear();
    if (slot.silentRuns) interp_execCommandSlot(slot, result, slot.silentLine, true, slot.silentNoSubst);
  } catch (...) {
    result = "_ERR_EXC_";
  }
  interp_setConsoleOnlyRefused(wasRefused);
}
