/*
 * Keeps a process-wide table of link kinds and kind aliases behind one mutex, and holds the
 * helpers that link code uses on a DIM side. The side helpers read its fields under the DIM's
 * linkMutex and append UTC-stamped notes to the side's outMsg. Several of them first look at the
 * tail of outMsg or at the last matching note, so a repeated condition does not grow the messages.
 * link_pause and link_stopWithSide tie waits to the side's stop command and its wake token, so a
 * stop request ends them early.
 */
#include "links/core/link_table.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "common/datetime.h"
#include "common/wake.h"
#include "links/core/links_internal.h"
#include "links/io/descriptor.h"

namespace {

// Rows live in a deque, so a row's address stays while later rows are added.
std::mutex gTableMutex;
std::deque<TlinkKind> gRows;
std::map<std::string, std::string> gAliases;

}  // namespace

// Registering a kind that already has a row overwrites that row in place, so a pointer taken
// earlier from link_findKind sees the new content.
void link_registerKind(const TlinkKind& row) {
  std::lock_guard<std::mutex> g(gTableMutex);
  for (auto& r : gRows) {
    if (r.kind == row.kind) {
      r = row;
      return;
    }
  }
  gRows.push_back(row);
}

void link_registerAlias(const std::string& alias, const std::string& kind) {
  std::lock_guard<std::mutex> g(gTableMutex);
  // A later registration of the same alias replaces its kind.
  gAliases[alias] = kind;
}

std::string link_aliasOf(const std::string& kindUpper) {
  std::lock_guard<std::mutex> g(gTableMutex);
  auto it = gAliases.find(kindUpper);
  return it == gAliases.end() ? std::string() : it->second;
}

// The returned pointer outlives the lock; rows are never removed here and the deque keeps
// addresses, so it stays valid.
const TlinkKind* link_findKind(const std::string& kindUpper) {
  std::lock_guard<std::mutex> g(gTableMutex);
  for (const auto& r : gRows)
    if (r.kind == kindUpper) return &r;
  return nullptr;
}

void link_addNote(TdimH& dim, bool tx, const std::string& message) {
  std::string note = "[" + dt_stampUtc() + "] " + message;
  std::lock_guard<std::mutex> g(dim.linkMutex);
  dim.side(tx).proc.outMsg += note;
}

// Compares the message with the end of outMsg, after the timestamp that link_addNote puts in front
// of it, so only a note identical to the very last one is skipped.
void link_noteOnce(TdimH& dim, bool tx, const std::string& message) {
  {
    std::lock_guard<std::mutex> g(dim.linkMutex);
    const std::string& out = dim.side(tx).proc.outMsg;
    if (out.size() >= message.size() && out.compare(out.size() - message.size(), message.size(), message) == 0) return;
  }
  link_addNote(dim, tx, message);
}

void link_countLoss(TdimH& dim, bool tx, const std::string& head, size_t lines, const char* unit) {
  if (lines == 0) return;
  const std::string key = "] " + head + ": ";
  const std::string tail = std::string(" ") + unit + " dropped ";
  std::lock_guard<std::mutex> g(dim.linkMutex);
  std::string& out = dim.side(tx).proc.outMsg;
  const size_t at = out.rfind(key);
  if (at != std::string::npos) {
    const size_t numAt = at + key.size();
    size_t numEnd = numAt;
    int64_t n = 0;
    while (numEnd < out.size() && out[numEnd] >= '0' && out[numEnd] <= '9' && numEnd - numAt < 15)
      n = n * 10 + (out[numEnd++] - '0');
    if (numEnd > numAt && out.compare(numEnd, tail.size(), tail) == 0) {
      out.replace(numAt, numEnd - numAt, std::to_string(n + static_cast<int64_t>(lines)));
      return;
    }
  }
  out += "[" + dt_stampUtc() + key + std::to_string(lines) + tail;
}

TlinkParams link_params(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return dim.side(tx).params;
}

bool link_isOn(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return dim.side(tx).isOn();
}

bool link_ownsObject(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return !dim.side(tx).share;
}

// An ended process is never asked to stop. A command of rs_end always asks, and a running process
// is asked whenever its command is no longer rs_run.
bool link_stopAsked(const TrxtxProc& p) {
  const int32_t status = p.status.load();
  if (status == rs_end) return false;
  const int32_t command = p.command.load();
  return command == rs_end || (status == rs_run && command != rs_run);
}

// Takes the largest of the side's sleepMs, 10 ms and the row's reconnect pause, so a retry loop
// never spins.
int64_t link_retryMs(TdimH& dim, bool tx) {
  int64_t pause = 0;
  {
    std::lock_guard<std::mutex> g(dim.linkMutex);
    if (const TlinkKind* row = dim.side(tx).row) pause = row->reconnectPauseMs;
  }
  constexpr int64_t kLeastMs = 10;
  return std::max({int64_t{dim.side(tx).proc.sleepMs.load()}, kLeastMs, pause});
}

void link_stopWithSide(TioDescriptor& io, TdimSide& side) {
  TrxtxProc& p = side.proc;
  io.setStop([&p] { return link_stopAsked(p); }, &side.wakeToken());
}

// Sleeps in slices until ms has passed, returning false as soon as a stop is asked. A wake-up
// received during the pause is not lost: the side is woken again afterwards so its next wait
// returns at once.
bool link_pause(TdimH& dim, bool tx, int64_t ms) {
  TdimSide& side = dim.side(tx);
  const int64_t end = wake_nowMs() + ms;
  bool workWake = false;
  bool stopped = false;
  for (;;) {
    if (link_stopAsked(side.proc)) {
      stopped = true;
      break;
    }
    const int64_t left = end - wake_nowMs();
    if (left <= 0) break;
    if (wake_sleep(&side.wakeToken(), left)) workWake = true;
  }
  if (workWake) side.wake();
  return !stopped;
}

std::shared_ptr<TdimLink> link_object(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return dim.side(tx).link;
}

// Skips word 0 (the kind) and lets the last matching word win; an absent key gives an empty value.
std::string link_lastValue(const TopArrOfAnsiString& params, const std::string& key) {
  std::string value;
  for (size_t i = 1; i < params.size(); ++i) {
    std::string v;
    if (str_keyValue(params[i], key, v)) value = v;
  }
  return value;
}

// The second parameter word is a '/' list of senders. "ANY" in any case admits everyone, and any
// other entry must equal the address exactly.
bool link_senderAllowed(const TopArrOfAnsiString& rxParams, const std::string& address) {
  if (rxParams.size() < 2) return false;
  for (const std::string& entry : str_split(rxParams[1], '/')) {
    if (entry.empty()) continue;
    if (str_equalsCi(entry, "ANY") || entry == address) return true;
  }
  return false;
}

// The next pass is due 1 ms after the silence ends, or -1 when that moment has already passed. For
// example, lastRxMs 1000 and silence 200 give 1201.
void link_passBySilence(TlinkRxState& st, int64_t silenceMs) {
  const int64_t due = st.lastRxMs + silenceMs + 1;
  st.nextPassMs = due > clk_monoMs() ? due : -1;
}

// An outage counts as told when the last downNote lies after the last upNote. A note is added only
// when failing differs from that, so a lasting failure or recovery is written once.
void link_noteOutage(TdimH& dim, bool tx, const std::string& downNote, const std::string& upNote, bool failing) {
  {
    std::lock_guard<std::mutex> g(dim.linkMutex);
    const std::string& out = dim.side(tx).proc.outMsg;
    const size_t down = out.rfind("] " + downNote), up = out.rfind("] " + upNote);
    const bool told = down != std::string::npos && (up == std::string::npos || down > up);
    if (told == failing) return;
  }
  link_addNote(dim, tx, failing ? downNote : upNote);
}
