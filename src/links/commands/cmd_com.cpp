// COM: parameters, connections, reconnection, sleep times and the threads of
// one DIM or of every DIM.
#include <atomic>

#include "common/console_io.h"
#include "common/numbers.h"
#include "common/output.h"
#include "interp/interp.h"
#include "links/core/links_internal.h"

namespace {

// The milliseconds rxtx_stopThread may wait for a thread to stop; com_setStopWaitMs can change the
// value at any time.
std::atomic<int64_t> gStopWaitMs{5000};

// The switches are read from the words before the first RX or TX word. Each action has a general
// flag and one flag per side.
struct ComSwitches {
  bool clrRx = false, clrTx = false;
  bool on = false, rxOn = false, txOn = false;
  bool off = false, rxOff = false, txOff = false;
  bool conn = false, rxConn = false, txConn = false;
  bool disc = false, rxDisc = false, txDisc = false;
  bool reconn = false, rxReconn = false, txReconn = false;
  // -1 means no sleep time was given; actOn sets a side's time only when the value is >= 0.
  int32_t rxMs = -1, txMs = -1;
  bool badMs = false;
  // Set when DIM=_ALL_ is the last DIM= word or is followed by another DIM= word. The last DIM=
  // name then bounds the walk, so "DIM=_ALL_ DIM=B" acts on every DIM up to and including B.
  bool allSeen = false;
  bool haveDim = false;
  std::string dimName;
};

// A sleep-time value: 0..1000 is taken, other integers are ignored, a
// non-integer is reported.
void sleepValue(const std::string& text, int32_t& a, int32_t* b, bool& bad) {
  int64_t v = 0;
  if (!num_parseInt(text, v)) {
    bad = true;
    return;
  }
  // An integer out of range, such as 1500, leaves the earlier value in place and does not set bad.
  if (v < 0 || v > 1000) return;
  a = static_cast<int32_t>(v);
  // MS= passes both sides' fields, so RX and TX get the same time.
  if (b) *b = static_cast<int32_t>(v);
}

bool isKeyWord(const std::string& w) {
  return str_startsWithCi(w, "KEY=") || str_startsWithCi(w, "ZUVA=") || str_startsWithCi(w, "PWD=");
}

// The parameter list without key and password words, for the echo.
std::string shownText(const TopArrOfAnsiString& list) {
  TopArrOfAnsiString kept;
  for (const auto& w : list)
    if (!isKeyWord(w)) kept.push_back(w);
  return str_join(kept, " ");
}

// Reads every "_ASK_" word of a list at the console. False when one could not
// be read (off the console thread, or the input ended).
bool askWords(TopArrOfAnsiString& list, const std::string& dimName, const char* side) {
  for (auto& w : list) {
    const std::string u = str_upper(w);
    // A word is asked only when its whole text is, in any case, exactly KEY=_ASK_, ZUVA=_ASK_ or
    // PWD=_ASK_.
    const char* key = u == "KEY=_ASK_" ? "KEY" : u == "ZUVA=_ASK_" ? "ZUVA" : u == "PWD=_ASK_" ? "PWD" : nullptr;
    if (!key) continue;
    // The prompt and the newline after it are printed only on the console thread, but the read is
    // attempted either way.
    if (con_onConsoleThread()) out_raw("...insert " + dimName + " " + side + " " + key + ": ");
    std::string typed;
    bool ok = con_readHiddenLine(typed);
    if (con_onConsoleThread()) out_line("");
    // A failed read returns at once; words asked before it already hold their typed values.
    if (!ok) return false;
    w = std::string(key) + "=" + typed;
    // After the typed text is copied into the word, the local buffer is overwritten with zero
    // bytes.
    for (auto& c : typed) c = 0;
  }
  return true;
}

void setParams(TdimH& d, TcmdArgs& a, TopArrOfAnsiString& list, bool tx) {
  const char* side = tx ? "TX" : "RX";
  // When asking fails, neither the echo nor any setting happens.
  if (!askWords(list, d.name, side)) {
    a.print(std::string("...error setting ") + side + " parameters");
    return;
  }
  // The echo comes before the attempt, so it is printed even when the set is refused because the
  // side is on.
  a.print(std::string("...") + side + ": " + shownText(list));
  bool set;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    TdimSide& sd = d.side(tx);
    // The check that the side is off and the change are made under one hold of linkMutex. The
    // connection state is reset to off along with the new parameters.
    set = !sd.isOn();
    if (set) {
      sd.conn = TconnState::off;
      sd.setParams(list);
    }
  }
  if (!set) a.print(std::string("...error setting ") + side + " parameters");
}

// Sides told to stop before the DIM-by-DIM loop (their thread was running).
struct Told {
  // Each pair holds a DIM and its side, true for TX.
  std::vector<std::pair<const TdimH*, bool>> sides;
  bool has(const TdimH& d, bool tx) const {
    for (const auto& s : sides)
      if (s.first == &d && s.second == tx) return true;
    return false;
  }
};

void stopSide(TdimH& d, TcmdArgs& a, bool tx, const Told& told) {
  TrxtxProc& p = d.side(tx).proc;
  // A side told to stop earlier is still waited for and reported, even if its thread has already
  // ended.
  if (p.status.load() == 0 && !told.has(d, tx)) return;
  a.print(std::string("...stopping ") + (tx ? "TX" : "RX") + " process for DIM " + d.name);
  if (!rxtx_stopThread(d, tx, gStopWaitMs.load()))
    a.print(std::string("...") + (tx ? "TX" : "RX") + " process for DIM " + d.name + " does not stop");
}

bool isDeleted(TdimH& d) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.deleted;
}

// When the start fails, a deleted DIM is reported first, otherwise the reason given. The failure
// is silent when there is neither.
void startSide(const TdimPtr& dp, TcmdArgs& a, bool tx) {
  const char* side = tx ? "TX" : "RX";
  a.print(std::string("...starting ") + side + " process for DIM " + dp->name);
  std::string why;
  if (rxtx_startThread(dp, tx, &why)) return;
  if (isDeleted(*dp))
    a.print(std::string("...error starting ") + side + " process: DIM " + dp->name + " was deleted");
  else if (!why.empty())
    a.print(std::string("...error starting ") + side + " process for DIM " + dp->name + ": " + why);
}

// Steps run in this order: clear outgoing messages, set parameters, connect, disconnect, reconnect
// flags, sleep times, then start and stop threads.
void actOn(const TdimPtr& dp, TcmdArgs& a, const ComSwitches& s, TopArrOfAnsiString& rxList,
           TopArrOfAnsiString& txList, const Told& told) {
  TdimH& d = *dp;
  a.print("...setting DIM " + d.name + " comm. parameters");
  if (s.clrRx) {
    a.print("...clearing DIM " + d.name + " RX outgoing messages");
    std::lock_guard<std::mutex> g(d.linkMutex);
    d.rx().proc.outMsg.clear();
    d.rx().openNote.clear();
  }
  if (s.clrTx) {
    a.print("...clearing DIM " + d.name + " TX outgoing messages");
    std::lock_guard<std::mutex> g(d.linkMutex);
    d.tx().proc.outMsg.clear();
    d.tx().openNote.clear();
  }
  if (!rxList.empty()) setParams(d, a, rxList, false);
  if (!txList.empty()) setParams(d, a, txList, true);

  // A side connects when CONN or its own CONN word asks and no DISC word for it does. "CONN
  // RXDISC" connects only TX and leaves RX with neither request.
  const bool rxConnReq = (s.rxConn || s.conn) && !(s.rxDisc || s.disc);
  const bool txConnReq = (s.txConn || s.conn) && !(s.txDisc || s.disc);
  if (s.rxConn || s.txConn || s.conn) {
    std::string why;
    // A side that is not requested is passed as an empty name.
    if (com_connectDim(d, rxConnReq ? "RX" : "", txConnReq ? "TX" : "", &why))
      a.print("...DIM " + d.name + " connected");
    else if (!why.empty())
      a.print("...error connecting DIM " + d.name + ": " + why);
    else
      a.print("...error connecting DIM " + d.name);
  }
  const bool rxDiscReq = (s.rxDisc || s.disc) && !(s.rxConn || s.conn);
  const bool txDiscReq = (s.txDisc || s.disc) && !(s.txConn || s.conn);
  if (s.rxDisc || s.txDisc || s.disc) {
    if (com_disconnectDim(d, rxDiscReq ? "RX" : "", txDiscReq ? "TX" : ""))
      a.print("...DIM " + d.name + " disconnected");
    else
      a.print("...error disconnecting DIM " + d.name);
  }
  if (s.txReconn || s.reconn) {
    a.print("...setting TX process auto reconnect");
    // The reconnect flag is only ever set to 1 here, never cleared.
    d.tx().proc.reconnect.store(1);
  }
  if (s.rxReconn || s.reconn) {
    a.print("...setting RX process auto reconnect");
    d.rx().proc.reconnect.store(1);
  }
  if (s.txMs >= 0) {
    a.print("...setting TX process sleep time");
    d.tx().proc.sleepMs.store(s.txMs);
    // The side is woken after the new time is stored.
    d.tx().wake();
  }
  if (s.rxMs >= 0) {
    a.print("...setting RX process sleep time");
    d.rx().proc.sleepMs.store(s.rxMs);
    d.rx().wake();
  }
  // Contradicting words cancel out: "ON OFF" neither starts nor stops a side.
  const bool txOnReq = (s.txOn || s.on) && !(s.txOff || s.off);
  const bool rxOnReq = (s.rxOn || s.on) && !(s.rxOff || s.off);
  const bool txOffReq = (s.txOff || s.off) && !(s.txOn || s.on);
  const bool rxOffReq = (s.rxOff || s.off) && !(s.rxOn || s.on);
  // A side starts only when its status is 0. All starts come before any stops, TX before RX.
  if (txOnReq && d.tx().proc.status.load() == 0) startSide(dp, a, true);
  if (rxOnReq && d.rx().proc.status.load() == 0) startSide(dp, a, false);
  if (txOffReq) stopSide(d, a, true, told);
  if (rxOffReq) stopSide(d, a, false, told);
}

}  // namespace

void com_setStopWaitMs(int64_t ms) { gStopWaitMs.store(ms); }

void cmd_com(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  ComSwitches s;
  // words.size() means there is no parameter text.
  size_t paramStart = words.size();
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string u = str_upper(w);
    // The first RX or TX word ends switch parsing; every later word, switch words included,
    // becomes parameter text.
    if (u == "RX" || u == "TX") {
      paramStart = i;
      break;
    }
    // Words TcmdArgs recognises are handled there, and the command ends if it says so.
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    std::string v;
    if (u == "CLROUTMSGRX") s.clrRx = true;
    else if (u == "CLROUTMSGTX") s.clrTx = true;
    else if (u == "CLROUTMSG") s.clrRx = s.clrTx = true;
    else if (str_keyValue(w, "TXMS=", v)) sleepValue(v, s.txMs, nullptr, s.badMs);
    else if (str_keyValue(w, "RXMS=", v)) sleepValue(v, s.rxMs, nullptr, s.badMs);
    else if (str_keyValue(w, "MS=", v)) sleepValue(v, s.rxMs, &s.txMs, s.badMs);
    else if (u == "ON") s.on = true;
    else if (u == "RXON") s.rxOn = true;
    else if (u == "TXON") s.txOn = true;
    else if (u == "OFF") s.off = true;
    else if (u == "RXOFF") s.rxOff = true;
    else if (u == "TXOFF") s.txOff = true;
    else if (u == "CONN") s.conn = true;
    else if (u == "RXCONN") s.rxConn = true;
    else if (u == "TXCONN") s.txConn = true;
    else if (u == "DISC") s.disc = true;
    else if (u == "RXDISC") s.rxDisc = true;
    else if (u == "TXDISC") s.txDisc = true;
    else if (u == "RECONN") s.reconn = true;
    else if (u == "RXRECONN") s.rxReconn = true;
    else if (u == "TXRECONN") s.txReconn = true;
    else if (str_keyValue(w, "DIM=", v)) {
      // A DIM= word that follows DIM=_ALL_ keeps the all-DIMs mode, with the new name as the
      // bound.
      if (s.haveDim && s.dimName == "_ALL_") s.allSeen = true;
      s.dimName = str_upper(v);
      s.haveDim = true;
    }
  }
  // A bad sleep time is only reported; the other switches still take effect.
  if (s.badMs) a.print("Wrong process sleep time. Must be between 0 and 1000 milliseconds.");
  result = "0";
  // Without a run, or without a DIM= word, nothing is done and the result is "0".
  if (!a.run || !s.haveDim) return;
  if (s.dimName == "_ALL_") s.allSeen = true;

  // The parameter texts: each word goes to the side of the last RX/TX word;
  // each text loses its own leading RX/TX word.
  TopArrOfAnsiString rxWords, txWords;
  // Example: "RX a b TX c RX d" gives RX words [RX a b RX d] and TX words [TX c]. toList drops
  // each list's first word, so RX gets "a b RX d" and TX gets "c".
  int side = 0;
  for (size_t i = paramStart; i < words.size(); ++i) {
    const std::string u = str_upper(words[i]);
    if (u == "RX") side = 1;
    else if (u == "TX") side = 2;
    (side == 1 ? rxWords : txWords).push_back(words[i]);
  }
  // Blanks are normalized before splitting, and a text that ends up empty gives an empty list,
  // which skips setParams.
  auto toList = [](TopArrOfAnsiString& ws) {
    if (!ws.empty()) ws.erase(ws.begin());
    std::string text;
    str_normalizeSpaces(text, str_join(ws, " "));
    return text.empty() ? TopArrOfAnsiString() : str_split(text, ' ');
  };
  TopArrOfAnsiString rxList = toList(rxWords), txList = toList(txWords);

  // The snapshot's order decides which DIMs lie up to the bound.
  const std::vector<TdimPtr> dims = dim_snapshot();
  // Stopping many DIMs: every selected thread is told first, so their last
  // passes run side by side and the DIM-by-DIM waits below are short.
  const bool txOffReq = (s.txOff || s.off) && !(s.txOn || s.on);
  const bool rxOffReq = (s.rxOff || s.off) && !(s.rxOn || s.on);
  Told told;
  // Telling threads first happens only in all-DIMs mode with an off request.
  if (s.allSeen && (txOffReq || rxOffReq)) {
    for (const auto& d : dims) {
      if (txOffReq && d->tx().proc.status.load() != 0) {
        rxtx_tellStop(*d, true);
        told.sides.emplace_back(d.get(), true);
      }
      if (rxOffReq && d->rx().proc.status.load() != 0) {
        rxtx_tellStop(*d, false);
        told.sides.emplace_back(d.get(), false);
      }
      // This pass stops at the same bound as the action loop below.
      if (d->name == s.dimName) break;
    }
  }
  bool any = false;
  // In all-DIMs mode, every DIM up to and including the named one is acted on, or every DIM when
  // no DIM has that name, as with a plain DIM=_ALL_. Otherwise only the named DIM is.
  for (const auto& d : dims) {
    const bool match = d->name == s.dimName;
    if (s.allSeen || match) {
      any = true;
      actOn(d, a, s, rxList, txList, told);
    }
    if (match) break;
  }
  // The error appears only when no DIM was acted on, which also happens in all-DIMs mode when
  // there are no DIMs.
  if (!any) a.print("...error DIM: " + s.dimName + " no exists");
  result = "0";
}
