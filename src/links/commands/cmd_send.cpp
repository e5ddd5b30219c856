// SEND (DIMSEND, SND): one line into a DIM's transmit inbox; and EMPTYQ.
#include "common/base64.h"
#include "common/console_io.h"
#include "common/datetime.h"
#include "interp/interp.h"
#include "interp/source.h"
#include "links/core/links_internal.h"
#include "process/process.h"

namespace {

constexpr size_t kInboxMax = 100;
// How long a SEND waits for a transmit side still in its first reset.
constexpr int64_t kInboxWaitMs = 1000;

TdimPtr findExact(const std::string& name) {
  for (const auto& d : dim_snapshot())
    if (d->name == name) return d;
  return nullptr;
}

// The values of a local DIMOP listing (the DIM-copy forms).
std::string listValues(const std::string& line) {
  std::string r;
  interp_run(r, line, {.quiet = true});
  return r;
}

// The DIM-copy forms; false when the source does not exist (SEND then ends).
bool dimCopyForm(TopArrOfAnsiString& W) {
  if (W.size() != 3 && W.size() != 4) return true;
  const std::string form = str_upper(W[1]);
  if (form == "DIM") {
    const std::string src = str_upper(W[2]);
    if (!findExact(src)) return false;
    const std::string values = listValues("dimop fl=e i=-1 dst=" + src + " op= dst ");
    const std::string dst = W.size() == 4 ? str_upper(W[3]) : src;
    W = {W[0], "DIMOP I=-1", "DST=" + dst, "SRCSTART=", values, "=SRCEND OP=COPY SRC"};
  } else if (form == "NUV") {
    const TopArrOfAnsiString parts = str_split(W[2], '.');
    if (parts.size() != 2 || !findExact(str_upper(parts[0]))) return false;
    const std::string values = listValues("dimop fl=e i=288 dst=" + str_upper(W[2]) + ".D0.IO" + " op= dst ");
    const std::string dst = str_upper(W.size() == 4 ? W[3] : W[2]) + ".D0.IO";
    W = {W[0], "DIMOP I=288", "DST=" + dst, "SRCSTART=", values, "=SRCEND OP=COPY SRC"};
  }
  return true;
}

// File mode: the first FILE= word becomes RAM= and the file's lines, each
// behind three backslashes, in Base64. False on a load error.
bool fileForm(TcmdArgs& a, TopArrOfAnsiString& W) {
  if (W.size() > 1 && (str_equalsCi(W[1], "SEND") || str_equalsCi(W[1], "DIMSEND"))) return true;
  for (auto& w : W) {
    if (!str_startsWithCi(w, "FILE=")) continue;
    a.print("...loadng file \"" + w.substr(5) + "\"");
    const std::string text = interp_loadSource(w, true);
    if (text.empty()) {
      a.print("...load error.");
      return false;
    }
    TopArrOfAnsiString lines = interp_splitSourceLines(text);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (const auto& l : lines) out += "\\\\\\" + l + "\n\r";
    w = "RAM=" + b64_encode(out);
    break;
  }
  return true;
}

// The producer side of the inbox protocol; true when the line went in. A
// line that cannot go in is counted in the transmit side's messages, since
// a SEND on a process line prints nothing.
bool putInbox(TdimH& d, const std::string& line) {
  if (line.empty()) return false;
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(d.linkMutex);
    if (d.txInbox.size() < kInboxMax) {
      d.txInbox.push_back(line);
      sent = true;
    }
  }
  if (!sent) {
    link_countLoss(d, true, "transmit inbox full", 1);
    return false;
  }
  d.tx().wake();
  return true;
}

}  // namespace

void cmd_dimSend(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "1");
  const int64_t startMs = wake_nowMs();
  bool noBack = false, backSym = false, back = false;
  std::string text;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string u = str_upper(w);
    const bool switchPos = i <= 2;
    if (switchPos && a.flagWord(w)) {
      if (a.stopped()) return;
      continue;
    }
    if (u == "HELP") {
      a.run = false;
      a.printHelp();
      break;
    }
    if (switchPos && u == "BACK") back = true;
    else if (switchPos && u == "BACKSYM") backSym = true;
    else if (switchPos && u == "NOBACK") noBack = true;
    else text += w + " ";
  }
  result = "1";
  if (!a.run) return;
  if (a.hasLetter('B')) back = true;
  if (a.hasLetter('S')) backSym = true;
  if (a.hasLetter('b')) noBack = true;
  const bool fileMode = a.hasLetterCi('f');

  TopArrOfAnsiString W = str_split(str_normalized(text), ' ');
  if (W.size() == 1 && W[0].empty()) W.clear();
  if (!fileMode) {
    if (!dimCopyForm(W)) return;
  } else if (!fileForm(a, W)) {
    return;
  }
  if (W.size() < 2) {
    a.print("...command error");
    return;
  }
  const std::string name = str_upper(W[0]);
  TdimPtr d = findExact(name);
  if (!d) {
    a.print("...error sending to DIM: " + name + " no exists");
    return;
  }
  a.print("...sending command to DIM " + name);
  if (!link_isOn(*d, true)) {
    a.print("...DIM " + name + " TX session disconnected");
    link_countLoss(*d, true, "SEND refused, TX session disconnected", 1);
    return;
  }
  // A side that COM has only just started is still in its first reset; a
  // SEND typed right behind the COM waits for it within the inbox's bound.
  rxtx_waitUntil([&] { return d->tx().proc.status.load() != rs_reset; }, startMs + kInboxWaitMs);
  if (d->tx().proc.status.load() != rs_run) {
    a.print("...DIM " + name + " TX process not running");
    link_countLoss(*d, true, "SEND refused, TX process not running", 1);
    return;
  }
  std::string line = str_join(TopArrOfAnsiString(W.begin() + 1, W.end()), " ");
  if (noBack) line = "_NOBACK_ " + line;
  else if (backSym) line = "_BACKSYM_ " + line;
  else if (back) line = "_BACK_ " + line;
  if (putInbox(*d, line)) {
    a.print("...commad sent to DIM " + name);
    result = "0";
  }
}

void cmd_emptyQ(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words);
  std::string queue;
  bool haveQ = false, rx = false, tx = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.common(w)) {
      if (a.stopped()) return;
      continue;
    }
    const std::string u = str_upper(w);
    std::string v;
    if (str_keyValue(w, "Q=", v)) {
      if (haveQ) {
        result = "2";
        a.print(str_upper(words[0]) + " err.2: queue \"" + queue + "\" already set.");
        a.run = false;
      } else {
        queue = str_upper(v);
        haveQ = true;
      }
    } else if (haveQ && u == "TX") {
      tx = true;
    } else if (haveQ && u == "RX") {
      rx = true;
    } else {
      a.paramError(w, "1");
      a.run = false;
    }
  }
  if (!a.run || !haveQ) return;
  if (queue == "_PROC_") {
    a.print("...emptying main background process user command queue...");
    proc_dropHandedPromptLines();
    con_promptQueueClear();
    return;
  }
  TdimPtr d = findExact(queue);
  if (!d) {
    a.print("...error emptying DIM " + queue + " queue. DIM no exists");
    return;
  }
  if (rx) {
    a.print("...emptying DIM " + queue + " RX queue...");
    d->rx().cmd.clear();
  }
  if (tx) {
    a.print("...emptying DIM " + queue + " TX queue...");
    std::lock_guard<std::mutex> g(d->linkMutex);
    d->txQueue.clear();
    d->txInbox.clear();
  }
}
