// NUVCONFW: a configuration text written into the devices, block by block,
// each item as one WRITE_ line through SEND; with FL=C read back and
// compared.
#include <algorithm>

#include "dim/dim_store.h"
#include "dim/nuv_names.h"
#include "interp/interp.h"
#include "interp/source.h"
#include "nuv/nuv_conf.h"
#include "nuv/nuv_encode.h"

namespace {

// A frame of this many bytes or fewer is the encoder's refusal.
constexpr size_t kRefusedFrame = 4;

// Bytes that no configuration text holds (controls and non-ASCII).
bool isText(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

TopArrOfAnsiString valueWords(const std::string& value) {
  if (value.empty()) return {};
  return str_split(value, ' ');
}

// The run's state while the lines are walked.
struct TconfWrite {
  const TcmdArgs& a;
  std::string dim, node;    // the current device; empty when none
  std::string previousDim;  // the DIM of the last block that was prepared
  TopArrOfAnsiString configured, errors;
  int written = 0;
  bool failed = false;

  explicit TconfWrite(const TcmdArgs& args) : a(args) {}

  void forget() {
    dim.clear();
    node.clear();
  }

  // A line that cannot be used: reported by its index, nothing sent.
  void lineError(size_t index, const std::string& reason) {
    a.print("...error in configuration line " + std::to_string(index) + ": " + reason);
    errors.push_back("line " + std::to_string(index) + ": " + reason);
    failed = true;
  }

  void itemError(const std::string& item, const std::string& detail) {
    const std::string shown = nuvconf_isPasswordItem(item) && !detail.empty() ? "***" : detail;
    errors.push_back(dim + "." + node + "." + item + (detail.empty() ? "" : ":" + shown));
    failed = true;
  }

  // An item whose line never left the port (its value is not named).
  void notSent(const std::string& item) {
    a.print("...write ERROR: not sent");
    errors.push_back(dim + "." + node + "." + item + ":not sent");
    failed = true;
  }

  // PHASE off, the interface on demand, ENTERCONFMODE to every node.
  bool prepare(const std::string& name) {
    // Lines still queued from before (a run just ended) go first, so the
    // fifteen lines below always find room in the transmit inbox.
    nuvconf_waitTxDrained(name);
    if (!nuvconf_run("put fl=e " + name + ".PHASE 0")) {
      a.print("...error turning off \"PHASE\" mode for DIM " + name);
      return false;
    }
    if (!nuvconf_run("send fl=e " + name + " nophase purge setnuvnode_8")) {
      a.print("...error sending \"SETNUVNODE_8\" to DIM " + name);
      return false;
    }
    a.print("...sending \"enterconfmode\" command to " + name + " devices ");
    nuvconf_sendConfMode(a, name, true);
    return true;
  }

  void block(size_t index, const TopArrOfAnsiString& parts) {
    const std::string value = parts.size() == 2 ? parts[1] : std::string();
    if (parts.size() != 2 || std::count(value.begin(), value.end(), '.') != 1) {
      // A device line that names no device ends the current one, so that
      // its items never go to the device before it.
      forget();
      lineError(index, "NUV= needs DIM.NODE");
      return;
    }
    const size_t dot = value.find('.');
    dim = value.substr(0, dot);
    node = value.substr(dot + 1);
    if (!nuvconf_isNuvDim(dim)) {
      a.print("...error reading DIM: " + dim + " no exists or not NUV type");
      forget();
      failed = true;
      return;
    }
    if (dim != previousDim) {
      if (std::find(configured.begin(), configured.end(), dim) == configured.end()) configured.push_back(dim);
      if (!prepare(dim)) {
        forget();
        failed = true;
        return;
      }
      previousDim = dim;
      // The devices are in configuration mode before they are written.
      nuvconf_waitTxDrained(dim);
    }
    if (str_indexOf(nuvDeviceNodes, node) < 0) {
      a.print("...error wrong node: " + dim + "." + node);
      forget();
      failed = true;
      return;
    }
    // The decoder names several blocks by the device's kind, which it
    // learns from the device's INFO reply; read-back needs those names.
    if (a.hasLetterCi('C')) {
      std::string info;
      nuvconf_queryItem(info, dim, node, "PUT_INFO");
    }
  }

  void item(size_t index, const TnuvConfItem& it, const std::string& value) {
    if (dim.empty() || node.empty()) return;  // no device: the block's lines are passed over
    const std::string name = it.name;
    if (name == "INFO") return;  // read only
    const TopArrOfAnsiString values = valueWords(value);
    if (!values.empty() && values[0].rfind("ERROR_", 0) == 0) {
      lineError(index, name + " holds no value (it could not be read)");
      return;
    }
    const int want = it.fields - 4;
    const int got = static_cast<int>(values.size());
    if (it.minFields ? got < want : got != want) {
      lineError(index, "wrong field count for " + name + ": " + std::to_string(got) + " value(s), " +
                           (it.minFields ? "at least " : "") + std::to_string(want) + " expected");
      return;
    }
    const bool pwd = nuvconf_isPasswordItem(name);
    std::string command = "WRITE_" + name + " " + node;
    if (!value.empty()) command += " " + value;
    if (pwd) command += " " + value;
    // The transmit thread would drop a line its encoder refuses with no
    // more than a note; refused here, it is reported and never sent.
    TopArrOfByte frame;
    std::string refused;
    nuv_encodePacket(frame, dim, command, &refused);
    if (frame.size() <= kRefusedFrame) {
      const std::string what = refused.empty() ? name : refused;
      a.print("...write refused: " + dim + "." + node + "." + name + ": " + (pwd ? "***" : what));
      itemError(name, "refused " + (pwd ? std::string("***") : what));
      return;
    }
    const std::string rest = "NOPHASE PURGE " + command;
    if (a.hasLetterCi('V')) a.print(" ...sending " + nuvconf_masked("SEND FL=e " + dim + " " + rest));
    // Each write waits until its line has left the port (or could not), so
    // a long text never overfills the transmit inbox and only what reached
    // the line counts as written.
    const TnuvSent sent = nuvconf_send(dim, rest, !a.outputOn());
    if (sent == TnuvSent::stopped) return;
    if (sent != TnuvSent::left) {
      notSent(name);
      return;
    }
    if (!a.hasLetterCi('C')) {
      ++written;
      return;
    }
    std::string answer;
    nuvconf_queryItem(answer, dim, node, "PUT_" + name);
    if (nuvconf_stopping()) return;  // the read-back was cut short
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    const TopArrOfAnsiString halves = str_split(answer, '=');
    const std::string readValue = halves.size() == 2 ? str_normalized(halves[1]) : answer;
    const std::string shown = pwd && halves.size() == 2 && readValue.rfind("ERROR", 0) != 0 ? "***" : readValue;
    if (halves.size() == 2 && str_upper(readValue) == str_upper(value) && readValue.rfind("ERROR", 0) != 0) {
      a.print("...write OK");
      ++written;
    } else {
      a.print("...write ERROR: " + (halves.size() == 2 ? shown : nuvconf_masked(answer)));
      const std::string id = dim + "." + node + "." + name;
      errors.push_back(halves.size() == 2 ? id + ":" + shown : id);
      failed = true;
    }
  }

  void line(size_t index, const std::string& raw) {
    if (raw.size() <= 1 || raw[0] == '>') return;
    if (!isText(raw)) {
      lineError(index, "not a text line");
      return;
    }
    const std::string u = str_normalized(str_upper(raw));
    if (a.hasLetterCi('V')) a.print(std::to_string(index) + "> " + nuvconf_masked(u) + " ...");
    TopArrOfAnsiString parts = str_split(u, '=');
    for (auto& p : parts) p = str_normalized(p);
    if (parts.size() == 1 && parts[0] == "END") {
      forget();
      return;
    }
    if (parts[0] == "NUV") {
      block(index, parts);
      return;
    }
    const TnuvConfItem* it = nuvconf_findItem(parts[0]);
    if (!it) {
      lineError(index, parts.size() == 2 ? "unknown item " + parts[0] : "not an item line");
      return;
    }
    if (parts.size() != 2) {
      lineError(index, "not an item line");
      return;
    }
    item(index, *it, parts[1]);
  }

  // An empty line, then the title and " > " + entry per entry, or none.
  void printList(const char* title, const char* none, const TopArrOfAnsiString& entries) const {
    a.print("");
    if (entries.empty()) {
      a.print(none);
      return;
    }
    a.print(title);
    for (const auto& e : entries) a.print(" > " + e);
  }

  void summary() const {
    printList("...configured DIMS:", "...no DIMS configured", configured);
    printList("...configuration errors:", "...no configuration errors", errors);
  }
};

}  // namespace

void cmd_nuvConfW(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "1");
  std::string source;
  bool list = false;
  const bool go = nuvconf_examine(a, [&](const std::string& w) {
    if (str_startsWithCi(w, "FILE=") || str_startsWithCi(w, "RAM=")) {
      if (source.empty()) source = w;
    } else if (str_equalsCi(w, "LIST")) {
      list = true;
    } else {
      return false;
    }
    return true;
  });
  if (!go || source.empty()) return;
  const std::string text = interp_loadSourceShown(a, "configuration", source);
  if (text.empty()) return;
  const TopArrOfAnsiString lines = interp_sourceLines(text);

  if (list) {
    if (!a.outputOn()) return;
    for (size_t i = 0; i < lines.size(); ++i)
      a.print("configuration cmd line " + std::to_string(i) + ": " + nuvconf_masked(lines[i]));
    a.print("");
    result = "0";
    return;
  }
  if (!nuvconf_run("flag fl=e binecho_off")) {
    a.print("...error turning off \"BINECHO\" flag");
    return;
  }
  TconfWrite w(a);
  bool stopped = false;
  for (size_t i = 1; i < lines.size() && !stopped; ++i) {
    w.line(i, lines[i]);
    // The program or the process running the command stops: the lines
    // from here on are not written, and nothing more is sent.
    if (nuvconf_stopping()) {
      stopped = true;
      w.errors.push_back("stopped at line " + std::to_string(i));
      w.failed = true;
    }
  }
  w.summary();
  if (!stopped)
    for (const auto& d : w.configured) nuvconf_finish(a, d);
  // "0" only when something was written and nothing failed.
  if (w.written > 0 && !w.failed && w.errors.empty()) result = "0";
}
