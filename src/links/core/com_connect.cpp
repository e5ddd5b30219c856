// Opening and closing a DIM's transmit and receive sides.
#include <memory>
#include <mutex>

#include "common/datetime.h"
#include "common/numbers.h"
#include "links/core/links_internal.h"
#include "links/io/serial.h"

namespace {

TdimPtr findExact(const std::string& name) {
  for (const auto& d : dim_snapshot())
    if (d->name == name) return d;
  return nullptr;
}

// Closes a connection object now (the thread copies that may still hold it
// only keep a closed object alive).
void closeObject(const std::shared_ptr<TdimLink>& obj) {
  if (obj) obj->close();
}

bool parseBaud(const std::string& word, int& baud) {
  int64_t v = 0;
  if (!num_parseInt(word, v) || v <= 0 || v > 100000000) return false;
  baud = static_cast<int>(v);
  return true;
}

TlinkOpened openSerialWith(const TopArrOfAnsiString& p, bool withFormat, std::shared_ptr<TdimLink>& obj,
                           std::string& why) {
  int baud = 0;
  if (!parseBaud(p.at(2), baud)) {
    why = "bad baud rate " + p.at(2);
    return TlinkOpened::refused;
  }
  TlinkSerialFormat fmt;
  if (withFormat && !serial_parseFormat(p.at(3), fmt)) {
    why = "bad line format " + p.at(3);
    return TlinkOpened::refused;
  }
  auto port = std::make_shared<TlinkSerial>();
  if (!port->connect(p.at(1))) {
    why = "cannot open " + p.at(1) + ": " + port->lastErrorDesc();
    return io_isShortage(port->lastError()) ? TlinkOpened::shortage : TlinkOpened::absent;
  }
  if (!port->config(baud, fmt)) {
    why = "cannot configure " + p.at(1) + ": " + port->lastErrorDesc();
    const int err = port->lastError();
    port->close();
    // A rate the port refuses stays refused.
    return err == kIoErrBadConfig ? TlinkOpened::refused : TlinkOpened::absent;
  }
  obj = port;
  return TlinkOpened::made;
}

}  // namespace

TlinkOpened link_openSerial(TdimH&, bool, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& obj,
                            std::string& why) {
  return openSerialWith(p, false, obj, why);
}

TlinkOpened link_openSerialAt(TdimH&, bool, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& obj,
                              std::string& why) {
  return openSerialWith(p, true, obj, why);
}

bool link_serialFailed(TdimH& dim, bool tx) {
  auto port = std::dynamic_pointer_cast<TlinkSerial>(link_object(dim, tx));
  if (!port) return false;
  // The state of the port (closed, hung up, gone) is the port's own, seen by
  // every thread; an error is only the one this side's thread met in its own
  // last call, never the other side's on a port they share.
  return !port->instanceActive() || port->lastError() != 0;
}

std::string com_word0(const TopArrOfAnsiString& params) { return params.empty() ? std::string() : str_upper(params[0]); }

namespace {

// Opens one side; the DIM's connMutex is held by the caller. An opening the
// system had no room for leaves its reason in shortWhy.
bool openSide(TdimH& d, bool tx, std::string& shortWhy) {
  TlinkParams params;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    TdimSide& side = d.side(tx);
    if (d.deleted || side.isOn() || side.paramList().empty() || side.share) return false;
    const std::string alias = link_aliasOf(str_upper(side.paramList()[0]));
    if (!alias.empty()) {
      TopArrOfAnsiString words = side.paramList();
      words[0] = alias;
      side.setParams(std::move(words));
    }
    params = side.params;
  }
  const TopArrOfAnsiString& words = *params;
  const std::string kind = str_upper(words[0]);
  const TlinkKind* row = link_findKind(kind);
  if (!row || !(row->sides & (tx ? ls_tx : ls_rx))) return false;
  if (static_cast<int>(words.size()) < row->wordsNeeded) {
    if (!row->fewWordsNote.empty()) link_addNote(d, tx, row->fewWordsNote + "\n");
    return false;
  }
  if (row->nuvOnly && d.typeName != "NUV") return false;
  if (tx ? row->tx == nullptr : row->rx == nullptr) {
    link_addNote(d, tx, kind + (tx ? " TX" : " RX") + " link not available\n");
    return false;
  }
  const std::string fault = row->paramsFault ? row->paramsFault(words, tx) : std::string();
  if (!fault.empty()) {
    link_addNote(d, tx, kind + (tx ? " TX" : " RX") + " parameters refused: " + fault + "\n");
    return false;
  }
  std::shared_ptr<TdimLink> obj;
  std::string why;
  TlinkOpened opened = TlinkOpened::made;
  if (row->open) {
    try {
      opened = row->open(d, tx, words, obj, why);
    } catch (const std::exception& e) {
      opened = TlinkOpened::refused;
      why = e.what();
    }
    if (opened != TlinkOpened::made) obj.reset();
  }
  if (opened == TlinkOpened::refused || opened == TlinkOpened::shortage) {
    link_noteOnce(d, tx, why + "\n");
    if (opened == TlinkOpened::shortage) {
      shortWhy = why;
      // The side stays "OFF"; with automatic reconnection its thread opens
      // it once there is room (the note tells it the opening is wanted).
      std::lock_guard<std::mutex> g(d.linkMutex);
      d.side(tx).openNote = "[" + dt_stampUtc() + "] " + why + "\n";
    }
    return false;
  }
  std::lock_guard<std::mutex> g(d.linkMutex);
  TdimSide& side = d.side(tx);
  if (d.deleted) {
    // DIMDEL took the record while the side opened: nothing stays open on it.
    closeObject(obj);
    return false;
  }
  side.link = obj;
  side.row = row;
  side.conn = TconnState::on;
  side.openNote.clear();
  if (opened == TlinkOpened::absent) {
    // The device or port is not there now: the side goes "ON" all the same
    // and its thread reconnects it once it is; the reason stays in the
    // side's messages (also through a reset) until an opening makes the
    // object. A reason that lasts is told once.
    const std::string tail = why + "\n";
    std::string& out = side.proc.outMsg;
    side.openNote = "[" + dt_stampUtc() + "] " + tail;
    if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
      out += side.openNote;
  }
  return true;
}

// After a side opened: a "_SHARE_" other side that is not "ON" takes the
// same object and row and goes "ON".
bool shareTo(TdimH& d, bool toTx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  TdimSide& to = d.side(toTx);
  const TdimSide& from = d.side(!toTx);
  if (d.deleted || !to.share || to.isOn()) return false;
  to.link = from.link;
  to.row = from.row;
  to.conn = TconnState::on;
  return true;
}

bool isOn(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return d.side(tx).isOn();
}

bool closable(int32_t status, bool tx) {
  return status == rs_end || status == rs_reconnect || (tx && status == rs_reconnectBoth);
}

// Closes one side; the DIM's connMutex is held by the caller.
void closeSide(TdimH& d, bool tx) {
  TdimSide& own = d.side(tx);
  TdimSide& other = d.side(!tx);
  if (!closable(own.proc.status.load(), tx)) return;
  std::shared_ptr<TdimLink> toClose;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    if (!own.isOn() || own.paramList().empty()) return;
    if (own.share) {
      // The sharing side lets go of the object without touching it.
      own.conn = TconnState::off;
      own.link.reset();
      return;
    }
    if (other.share && other.isOn()) {
      if (!closable(other.proc.status.load(), !tx)) return;
      other.conn = TconnState::off;
      other.link.reset();
    }
    own.conn = TconnState::off;
    toClose = std::move(own.link);
    own.link.reset();
  }
  closeObject(toClose);
}

bool selector(const std::string& sel, const char* want, bool& requested) {
  std::string u = str_upper(sel);
  requested = !u.empty();
  return u.empty() || u == want;
}

}  // namespace

namespace {
bool connectSides(TdimH& dim, const std::string& rxSel, const std::string& txSel, std::string& shortWhy);
bool disconnectSides(TdimH& dim, const std::string& rxSel, const std::string& txSel);
}  // namespace

bool com_connectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel) {
  TdimPtr d = findExact(dimName);
  return d && com_connectDim(*d, rxSel, txSel);
}

bool com_disconnectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel) {
  TdimPtr d = findExact(dimName);
  return d && com_disconnectDim(*d, rxSel, txSel);
}

bool com_connectDim(TdimH& dim, const std::string& rxSel, const std::string& txSel, std::string* why) {
  std::string shortWhy;
  const bool done = connectSides(dim, rxSel, txSel, shortWhy);
  if (!done && why) *why = shortWhy;
  // The threads look at the sides again at once.
  dim.rx().wake();
  dim.tx().wake();
  return done;
}

bool com_disconnectDim(TdimH& dim, const std::string& rxSel, const std::string& txSel) {
  const bool done = disconnectSides(dim, rxSel, txSel);
  dim.rx().wake();
  dim.tx().wake();
  return done;
}

namespace {

bool connectSides(TdimH& dim, const std::string& rxSel, const std::string& txSel, std::string& shortWhy) {
  TdimH* d = &dim;
  bool wantRx = false, wantTx = false;
  bool ok = selector(rxSel, "RX", wantRx);
  ok = selector(txSel, "TX", wantTx) && ok;
  std::lock_guard<std::mutex> serial(d->connMutex);
  bool rxOpened = false, txOpened = false;
  if (wantRx && ok) {
    rxOpened = openSide(*d, false, shortWhy);
    if (rxOpened) txOpened = shareTo(*d, true);
  }
  if (wantTx && ok && !txOpened) {
    txOpened = openSide(*d, true, shortWhy);
    if (txOpened && !rxOpened) rxOpened = shareTo(*d, false);
  }
  if (!ok) return false;
  if (wantRx && !rxOpened) return false;
  if (wantTx && !txOpened) return false;
  return true;
}

bool disconnectSides(TdimH& dim, const std::string& rxSel, const std::string& txSel) {
  TdimH* d = &dim;
  bool wantRx = false, wantTx = false;
  bool ok = selector(rxSel, "RX", wantRx);
  ok = selector(txSel, "TX", wantTx) && ok;
  if (!ok) return false;
  std::lock_guard<std::mutex> serial(d->connMutex);
  if (wantRx) closeSide(*d, false);
  if (wantTx) closeSide(*d, true);
  {
    // A closed side wants no opening: no note of the last one stays to ask
    // for it.
    std::lock_guard<std::mutex> g(d->linkMutex);
    for (bool tx : {false, true})
      if ((tx ? wantTx : wantRx) && !d->side(tx).isOn()) d->side(tx).openNote.clear();
  }
  if (wantRx && isOn(*d, false)) return false;
  if (wantTx && isOn(*d, true)) return false;
  return true;
}

bool ready(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  const TdimSide& side = d.side(tx);
  return side.isOn() && (!side.row || !side.row->open || side.link);
}

}  // namespace

bool link_reopen(TdimH& dim, bool rx, bool tx, bool callerTx) {
  const char* rxSel = rx ? "RX" : "";
  const char* txSel = tx ? "TX" : "";
  std::string shortWhy;
  const bool done = disconnectSides(dim, rxSel, txSel) && connectSides(dim, rxSel, txSel, shortWhy) &&
                    (!rx || ready(dim, false)) && (!tx || ready(dim, true));
  // The other side's thread looks at the reopened sides at once. The calling
  // thread needs no wake-up, and a failed try wakes nobody: a side waiting
  // for its device costs one look per retry time.
  if (done) dim.side(!callerTx).wake();
  return done;
}
