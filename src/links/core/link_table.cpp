#include "links/core/link_table.h"

#include <atomic>
#include <map>
#include <mutex>

#include "common/datetime.h"

namespace {

std::mutex gTableMutex;
TlinkTablePtr gTable = std::make_shared<const std::vector<TlinkKind>>();
std::map<std::string, std::string> gAliases;
bool gInitDone = false;
std::atomic<uint64_t> gVersion{1};

void putRowLocked(const TlinkKind& row) {
  auto next = std::make_shared<std::vector<TlinkKind>>(*gTable);
  bool replaced = false;
  for (auto& r : *next) {
    if (r.kind == row.kind) {
      r = row;
      replaced = true;
    }
  }
  if (!replaced) next->push_back(row);
  gTable = std::move(next);
  gVersion.fetch_add(1);
}

// Rows of the kinds whose functions come later: the frame of each (sides,
// words, object, how the threads judge it) without functions.
std::vector<TlinkKind> baseRows() {
  std::vector<TlinkKind> rows;

  TlinkKind file;
  file.kind = "FILE";
  file.sides = ls_both;
  file.tx = [](TdimH& d, TlinkTxState& st) { return link_fileTx(d, st.line); };
  file.txHoldOnFalse = true;
  file.rx = [](TdimH& d, TlinkRxState& st) { return link_fileRx(d, st.text); };
  rows.push_back(file);

  TlinkKind udp;
  udp.kind = "UDP";
  udp.sides = ls_both;
  udp.wordsNeeded = 3;
  udp.object = TlinkObject::udp;
  udp.tx = [](TdimH& d, TlinkTxState& st) { return link_udpTx(d, st.line); };
  udp.txErrIn = TlinkErrIn::line;
  udp.txErrPrefix = "ERR_";
  udp.rx = [](TdimH& d, TlinkRxState& st) { return link_udpRx(d, st.text, st.lastRxMs); };
  udp.rxErrReconnect = true;
  rows.push_back(udp);

  TlinkKind nuv232;
  nuv232.kind = "NUV232";
  nuv232.sides = ls_both;
  nuv232.wordsNeeded = 3;
  nuv232.nuvOnly = true;
  nuv232.object = TlinkObject::serial;
  nuv232.txNeedsRunOn = true;
  nuv232.txPortCheck = true;
  nuv232.txPortOwnerOnly = true;
  nuv232.txPortPauseMs = 1000;
  nuv232.rxStyle = TlinkRxStyle::nuv;
  nuv232.rxNeedsRunOn = true;
  nuv232.rxPortCheck = true;
  nuv232.rxPortPauseMs = 1000;
  rows.push_back(nuv232);

  TlinkKind nuvudp;
  nuvudp.kind = "NUVUDP";
  nuvudp.sides = ls_both;
  nuvudp.wordsNeeded = 3;
  nuvudp.nuvOnly = true;
  nuvudp.object = TlinkObject::udp;
  nuvudp.txNeedsRunOn = true;
  nuvudp.txErrIn = TlinkErrIn::line;
  nuvudp.txErrPrefix = "ERR_";
  nuvudp.rxStyle = TlinkRxStyle::nuv;
  nuvudp.rxErrReconnect = true;
  rows.push_back(nuvudp);

  TlinkKind weq232;
  weq232.kind = "WEQ232";
  weq232.sides = ls_tx;
  weq232.wordsNeeded = 3;
  weq232.object = TlinkObject::serial;
  weq232.txNeedsRunOn = true;
  weq232.txPortCheck = true;
  weq232.txPortReconnect = 6;
  weq232.txDisplay = true;
  rows.push_back(weq232);

  TlinkKind wequdp;
  wequdp.kind = "WEQUDP";
  wequdp.sides = ls_both;
  wequdp.wordsNeeded = 3;
  wequdp.object = TlinkObject::udp;
  wequdp.txNeedsRunOn = true;
  wequdp.txErrIn = TlinkErrIn::reply;
  wequdp.txErrPrefix = "ERR";
  wequdp.txErrReconnect = 6;
  wequdp.txDisplay = true;
  wequdp.rxStyle = TlinkRxStyle::silent;
  rows.push_back(wequdp);

  TlinkKind smtp;
  smtp.kind = "SMTP";
  smtp.sides = ls_tx;
  smtp.txStyle = TlinkTxStyle::batch;
  rows.push_back(smtp);

  for (const char* k : {"IMAP", "POP3"}) {
    TlinkKind mail;
    mail.kind = k;
    mail.sides = ls_rx;
    rows.push_back(mail);
  }

  TlinkKind at232;
  at232.kind = "AT232";
  at232.sides = ls_both;
  at232.wordsNeeded = 4;
  at232.object = TlinkObject::serialAt;
  at232.txStyle = TlinkTxStyle::atTurn;
  at232.txNeedsRunOn = true;
  at232.rxStyle = TlinkRxStyle::atTurn;
  at232.rxNeedsRunOn = true;
  rows.push_back(at232);

  TlinkKind atsms;
  atsms.kind = "ATSMS";
  atsms.sides = ls_both;
  atsms.wordsNeeded = 3;
  atsms.txDropAlways = true;
  atsms.rxStyle = TlinkRxStyle::silent;
  rows.push_back(atsms);

  return rows;
}

}  // namespace

void link_tableInit() {
  std::lock_guard<std::mutex> g(gTableMutex);
  if (gInitDone) return;
  gInitDone = true;
  for (const auto& row : baseRows()) {
    bool have = false;
    for (const auto& r : *gTable) have = have || r.kind == row.kind;
    if (!have) putRowLocked(row);
  }
  gAliases.emplace("NUVUSB", "NUV232");
  gAliases.emplace("WEQUSB", "WEQ232");
  gAliases.emplace("SMS", "ATSMS");
}

void link_registerKind(const TlinkKind& row) {
  std::lock_guard<std::mutex> g(gTableMutex);
  putRowLocked(row);
}

void link_registerAlias(const std::string& alias, const std::string& kind) {
  std::lock_guard<std::mutex> g(gTableMutex);
  gAliases[alias] = kind;
}

std::string link_aliasOf(const std::string& kindUpper) {
  std::lock_guard<std::mutex> g(gTableMutex);
  auto it = gAliases.find(kindUpper);
  return it == gAliases.end() ? std::string() : it->second;
}

uint64_t link_tableVersion() { return gVersion.load(); }

TlinkTablePtr link_table() {
  std::lock_guard<std::mutex> g(gTableMutex);
  return gTable;
}

bool link_findKind(const std::string& kindUpper, TlinkKind& row) {
  TlinkTablePtr t = link_table();
  for (const auto& r : *t) {
    if (r.kind == kindUpper) {
      row = r;
      return true;
    }
  }
  return false;
}

void link_addNote(TdimH& dim, bool tx, const std::string& message) {
  std::string note = "[" + dt_stampUtc() + "] " + message;
  std::lock_guard<std::mutex> g(dim.linkMutex);
  (tx ? dim.txProc : dim.rxProc).outMsg += note;
}

void link_countLoss(TdimH& dim, bool tx, const std::string& head, size_t lines) {
  if (lines == 0) return;
  const std::string key = "] " + head + ": ";
  const std::string tail = " line(s) dropped ";
  std::lock_guard<std::mutex> g(dim.linkMutex);
  std::string& out = (tx ? dim.txProc : dim.rxProc).outMsg;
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

TopArrOfAnsiString link_params(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return tx ? dim.txParams : dim.rxParams;
}

std::shared_ptr<TdimLink> link_object(TdimH& dim, bool tx) {
  std::lock_guard<std::mutex> g(dim.linkMutex);
  return tx ? dim.txLink : dim.rxLink;
}

std::string link_lastValue(const TopArrOfAnsiString& params, const std::string& key) {
  std::string value;
  for (size_t i = 1; i < params.size(); ++i) {
    std::string v;
    if (str_keyValue(params[i], key, v)) value = v;
  }
  return value;
}

bool link_senderAllowed(const TopArrOfAnsiString& rxParams, const std::string& address) {
  if (rxParams.size() < 2) return false;
  for (const std::string& entry : str_split(rxParams[1], '/')) {
    if (entry.empty()) continue;
    if (str_equalsCi(entry, "ANY") || entry == address) return true;
  }
  return false;
}
