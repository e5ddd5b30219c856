// Opening and closing a DIM's transmit and receive sides.
#include <memory>
#include <mutex>

#include "common/numbers.h"
#include "links/core/links_internal.h"
#include "links/io/serial.h"
#include "links/io/io_address.h"
#include "links/io/stream_socket.h"
#include "links/io/udp.h"

namespace {

const char* const kShare = "_SHARE_";

TdimPtr findExact(const std::string& name) {
  for (const auto& d : dim_snapshot())
    if (d->name == name) return d;
  return nullptr;
}

int parseBaud(const std::string& word) {
  int64_t v = 0;
  if (!num_parseInt(word, v) || v <= 0 || v > 100000000) throw std::runtime_error("bad baud rate " + word);
  return static_cast<int>(v);
}

// Closes a connection object now (the thread copies that may still hold it
// only keep a closed object alive).
void closeObject(const std::shared_ptr<TdimLink>& obj) {
  if (!obj) return;
  if (auto* d = dynamic_cast<TioDescriptor*>(obj.get())) d->close();
}

}  // namespace

// Creates a serial port into slot; false (slot empty) when it cannot be
// opened or configured.
bool com_connectDim_newSerialPort(TdimH& dim, bool tx, const TopArrOfAnsiString& p, bool withFormat,
                                  std::shared_ptr<TdimLink>& slot) {
  slot.reset();
  auto port = std::make_shared<TlinkSerial>();
  try {
    int baud = parseBaud(p.at(2));
    TlinkSerialFormat fmt;
    if (withFormat && !serial_parseFormat(p.at(3), fmt)) return false;
    if (!port->connect(p.at(1))) {
      link_addNote(dim, tx, "cannot open " + p.at(1) + ": " + port->lastErrorDesc() + "\n");
      return false;
    }
    if (!port->config(baud, fmt)) {
      link_addNote(dim, tx, "cannot configure " + p.at(1) + ": " + port->lastErrorDesc() + "\n");
      port->close();
      return false;
    }
  } catch (const std::exception&) {
    port->close();
    return false;
  }
  slot = port;
  return true;
}

// Creates a UDP socket into slot: the receive side binds the port of word 2,
// the transmit side an ephemeral port; a local address beginning "234." is
// a multicast group.
bool com_connectDim_newUdpSocket(TdimH& dim, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& slot) {
  slot.reset();
  auto sock = std::make_shared<TlinkUdp>();
  bool ok = false;
  try {
    std::string local = "0.0.0.0";
    if (p.size() >= 4 && io_isIpv4(p[3])) local = p[3];
    ok = tx ? sock->openTransmit(local) : sock->openReceive(local, p.at(2));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    sock->close();
    link_addNote(dim, tx, "UDP error\n");
    return false;
  }
  slot = sock;
  return true;
}

// Creates a TCP socket into slot: the receive side listens on the port of
// word 2 (local address word 3 when it is a numeric IPv4 or IPv6 address,
// else any IPv4 address); the transmit side connects when it first sends.
bool com_connectDim_newTcpSocket(TdimH& dim, bool tx, const TopArrOfAnsiString& p, std::shared_ptr<TdimLink>& slot) {
  slot.reset();
  auto sock = std::make_shared<TstreamSocket>();
  sock->timeouts = kTcpLinkTimeouts;
  if (tx) {
    sock->held.state = 1;
  } else {
    const std::string local = p.size() >= 4 && io_isIpLiteral(p[3]) ? p[3] : "0.0.0.0";
    if (!sock->listen(local, p.at(2))) {
      link_addNote(dim, tx, "TCP error: cannot listen on " + local + ":" + p.at(2) + ": " + sock->lastErrorDesc() + "\n");
      return false;
    }
  }
  slot = sock;
  return true;
}

std::string com_word0(const TopArrOfAnsiString& params) { return params.empty() ? std::string() : str_upper(params[0]); }

std::string com_sideKind(const TopArrOfAnsiString& own, const TopArrOfAnsiString& other) {
  std::string k = com_word0(own);
  if (k == kShare && !other.empty()) k = com_word0(other);
  return k;
}

namespace {

// Opens one side; the DIM's connMutex is held by the caller.
bool openSide(TdimH& d, bool tx) {
  TopArrOfAnsiString params;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    const std::string& conn = tx ? d.txConn : d.rxConn;
    TopArrOfAnsiString& pl = tx ? d.txParams : d.rxParams;
    if (str_upper(conn) == "ON" || pl.empty()) return false;
    std::string alias = link_aliasOf(str_upper(pl[0]));
    if (!alias.empty()) pl[0] = alias;
    params = pl;
  }
  const std::string kind = str_upper(params[0]);
  if (kind == kShare) return false;
  TlinkKind row;
  if (!link_findKind(kind, row)) return false;
  if (!(row.sides & (tx ? ls_tx : ls_rx))) return false;
  if (static_cast<int>(params.size()) < row.wordsNeeded) {
    if (kind == "ATSMS") link_addNote(d, tx, " connection error !!!\n");
    return false;
  }
  if (row.nuvOnly && d.typeName != "NUV") return false;
  if (tx ? row.tx == nullptr : row.rx == nullptr) {
    link_addNote(d, tx, kind + (tx ? " TX" : " RX") + " link not available\n");
    return false;
  }
  const std::string fault = row.paramsFault ? row.paramsFault(params, tx) : std::string();
  if (!fault.empty()) {
    link_addNote(d, tx, kind + (tx ? " TX" : " RX") + " parameters refused: " + fault + "\n");
    return false;
  }
  std::shared_ptr<TdimLink> obj;
  switch (row.object) {
    case TlinkObject::none: break;
    case TlinkObject::serial:
      if (!com_connectDim_newSerialPort(d, tx, params, false, obj)) return false;
      break;
    case TlinkObject::serialAt:
      if (!com_connectDim_newSerialPort(d, tx, params, true, obj)) return false;
      break;
    case TlinkObject::udp:
      if (!com_connectDim_newUdpSocket(d, tx, params, obj)) return false;
      break;
    case TlinkObject::tcp:
      if (!com_connectDim_newTcpSocket(d, tx, params, obj)) return false;
      break;
  }
  std::lock_guard<std::mutex> g(d.linkMutex);
  (tx ? d.txLink : d.rxLink) = obj;
  (tx ? d.txConn : d.rxConn) = "ON";
  return true;
}

// After a side opened: a "_SHARE_" other side that is not "ON" takes the
// same object and goes "ON".
bool shareTo(TdimH& d, bool toTx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  TopArrOfAnsiString& pl = toTx ? d.txParams : d.rxParams;
  std::string& conn = toTx ? d.txConn : d.rxConn;
  if (com_word0(pl) != kShare || str_upper(conn) == "ON") return false;
  (toTx ? d.txLink : d.rxLink) = toTx ? d.rxLink : d.txLink;
  conn = "ON";
  return true;
}

bool isOn(TdimH& d, bool tx) {
  std::lock_guard<std::mutex> g(d.linkMutex);
  return str_upper(tx ? d.txConn : d.rxConn) == "ON";
}

bool closable(int32_t status, bool tx) {
  return status == rs_end || status == rs_reconnect || (tx && status == rs_reconnectBoth);
}

// Closes one side; the DIM's connMutex is held by the caller.
void closeSide(TdimH& d, bool tx) {
  TrxtxProc& own = tx ? d.txProc : d.rxProc;
  TrxtxProc& other = tx ? d.rxProc : d.txProc;
  if (!closable(own.status.load(), tx)) return;
  std::shared_ptr<TdimLink> toClose;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    TopArrOfAnsiString& pl = tx ? d.txParams : d.rxParams;
    TopArrOfAnsiString& otherPl = tx ? d.rxParams : d.txParams;
    std::string& conn = tx ? d.txConn : d.rxConn;
    std::string& otherConn = tx ? d.rxConn : d.txConn;
    std::shared_ptr<TdimLink>& slot = tx ? d.txLink : d.rxLink;
    std::shared_ptr<TdimLink>& otherSlot = tx ? d.rxLink : d.txLink;
    if (str_upper(conn) != "ON" || pl.empty()) return;
    const std::string kind = com_word0(pl);
    if (kind == kShare) {
      // The sharing side lets go of the object without touching it.
      conn = "OFF";
      slot.reset();
      return;
    }
    TlinkKind row;
    if (!link_findKind(kind, row) || !(row.sides & (tx ? ls_tx : ls_rx))) return;
    const bool shared = com_word0(otherPl) == kShare && str_upper(otherConn) == "ON";
    if (shared) {
      if (!closable(other.status.load(), !tx)) return;
      otherConn = "OFF";
      otherSlot.reset();
    }
    conn = "OFF";
    toClose = std::move(slot);
    slot.reset();
  }
  closeObject(toClose);
}

bool selector(const std::string& sel, const char* want, bool& requested) {
  std::string u = str_upper(sel);
  requested = !u.empty();
  return u.empty() || u == want;
}

}  // namespace

bool com_connectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel) {
  TdimPtr d = findExact(dimName);
  if (!d) return false;
  bool wantRx = false, wantTx = false;
  bool ok = selector(rxSel, "RX", wantRx);
  ok = selector(txSel, "TX", wantTx) && ok;
  std::lock_guard<std::mutex> serial(d->connMutex);
  bool rxOpened = false, txOpened = false;
  if (wantRx && ok) {
    rxOpened = openSide(*d, false);
    if (rxOpened) txOpened = shareTo(*d, true);
  }
  if (wantTx && ok && !txOpened) {
    txOpened = openSide(*d, true);
    if (txOpened && !rxOpened) rxOpened = shareTo(*d, false);
  }
  if (!ok) return false;
  if (wantRx && !rxOpened) return false;
  if (wantTx && !txOpened) return false;
  return true;
}

bool com_disconnectDim(const std::string& dimName, const std::string& rxSel, const std::string& txSel) {
  TdimPtr d = findExact(dimName);
  if (!d) return false;
  bool wantRx = false, wantTx = false;
  bool ok = selector(rxSel, "RX", wantRx);
  ok = selector(txSel, "TX", wantTx) && ok;
  if (!ok) return false;
  std::lock_guard<std::mutex> serial(d->connMutex);
  if (wantRx) closeSide(*d, false);
  if (wantTx) closeSide(*d, true);
  if (wantRx && isOn(*d, false)) return false;
  if (wantTx && isOn(*d, true)) return false;
  return true;
}
