// Device configuration: the steps NUVCONFR and NUVCONFW share (configuration
// mode on every device node, the closing FL=X / FL=P / FL=0 steps) and
// NUVCONFR itself.
#include "common/datetime.h"
#include "common/files.h"
#include "dim/dim_store.h"
#include "dim/nuv_names.h"
#include "interp/interp.h"
#include "nuv/nuv_conf.h"

void nuvconf_sendConfMode(const TcmdArgs& a, const std::string& dim, bool enter) {
  const std::string word = enter ? "enterconfmode" : "exitconfmode";
  for (const std::string& node : nuvDeviceNodes) {
    const std::string pwd = interp_run("read fl=e " + dim + "." + node + ".admpwd>S", {.quiet = true});
    if (str_startsWithCi(pwd, "_ERR")) {
      a.print("...error reading " + dim + "." + node + " password");
      continue;
    }
    if (!nuvconf_run("send fl=e " + dim + " nophase purge " + word + " " + node + " " + pwd))
      a.print("...error sending \"" + word + "\" command to device " + dim + "." + node);
  }
}

void nuvconf_finish(const TcmdArgs& a, const std::string& dim) {
  if (a.hasLetterCi('X')) {
    a.print("...sending \"exitconfmode\" command to " + dim + " devices ");
    nuvconf_sendConfMode(a, dim, false);
  }
  const bool phase = a.hasLetterCi('P');
  if (phase) a.print("...setting \"phase\" mode for DIM " + dim);
  if (a.hasLetter('0')) {
    a.print("...sending \"setnuvnode_0\" command to DIM " + dim);
    if (!nuvconf_run("send fl=e " + dim + " nophase purge setnuvnode_0"))
      a.print("...error sending \"setnuvnode_0\" command to DIM " + dim);
  }
  // The command's lines go out with NOPHASE, which switches phase mode off
  // when the transmit thread takes them, and some may still wait in its
  // queue: phase mode goes on once the last of them is done, before the
  // command returns, so it is on then and a later write of PHASE stands.
  if (phase && !nuvconf_phaseOnBehindQueue(dim)) a.print("...error setting \"phase\" mode for DIM " + dim);
}

namespace {

// BINECHO off, phase mode off, the interface answering on demand; each
// step only after the one before it worked.
bool prepareRead(const TcmdArgs& a, const std::string& dim) {
  // Lines still queued from before go first, so the fifteen lines below
  // always find room in the transmit inbox.
  nuvconf_waitTxDrained(dim);
  if (!nuvconf_run("flag fl=e binecho_off")) {
    a.print("...error turning off \"BINECHO\" flag");
    return false;
  }
  if (!nuvconf_run("put fl=e " + dim + ".PHASE 0")) {
    a.print("...error turning off \"PHASE\" mode");
    return false;
  }
  if (!nuvconf_run("send fl=e " + dim + " nophase purge setnuvnode_8")) {
    a.print("...error sending \"SETNUVNODE_8\"");
    return false;
  }
  return true;
}

// A block for the console: its lines with the passwords masked.
std::string maskedBlock(const std::string& block) {
  std::string out;
  for (const std::string& l : str_split(block, '\n')) {
    if (!out.empty()) out += '\n';
    out += nuvconf_masked(l);
  }
  return out;
}

}  // namespace

void cmd_nuvConfR(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "1");
  std::string dim, file, dev, v;
  bool haveDim = false, haveFile = false, haveDev = false;
  const bool go = nuvconf_examine(a, [&](const std::string& w) {
    if (str_keyValue(w, "DIM=", v)) {
      dim = str_upper(v);
      haveDim = true;
    } else if (str_keyValue(w, "FILE=", v)) {
      file = v;
      haveFile = true;
    } else if (str_keyValue(w, "DEV=", v)) {
      dev = str_upper(v);
      haveDev = true;
    } else {
      return false;
    }
    return true;
  });
  if (!go || !haveDim || dim.empty()) return;
  if (!nuvconf_isNuvDim(dim)) {
    a.print("...error reading DIM: " + dim + " no exists or not NUV type");
    return;
  }
  const TopArrOfAnsiString devices = haveDev ? str_split(dev, ',') : nuvDeviceNodes;
  const bool prepared = prepareRead(a, dim);

  a.print("...sending \"enterconfmode\" command to " + dim + " devices ");
  nuvconf_sendConfMode(a, dim, true);
  // The devices are in configuration mode before they are asked.
  nuvconf_waitTxDrained(dim);

  std::string collected;
  for (const std::string& node : devices) {
    if (nuvconf_stopping()) break;
    if (node.empty()) continue;
    std::string block;
    if (nuvconf_readDevice(dim, node, block)) {
      collected += block;
      a.print("...configuration data read from device " + dim + "." + node);
      if (a.hasLetterCi('V')) a.print(maskedBlock(block));
    } else if (!nuvconf_stopping()) {
      a.print("...error reading configuration data from device " + dim + "." + node);
    }
  }
  if (nuvconf_stopping()) {
    // The program or the process running the command stops: what was read
    // is only part of the network, and nothing more is sent.
    a.print("...configuration read stopped: no file saved");
    return;
  }

  if (!collected.empty() && haveFile) {
    std::string name = file;
    if (name == "_") name = "./NUVCONF_" + dim + "_" + dt_stamp(dt_nowUtc()) + ".qsconf";
    if (!name.empty()) {
      a.print("");
      a.print("...saving configuration file " + name);
      // The file holds the devices' passwords: owner only, and written
      // beside its place and renamed, so a failed write keeps the old one.
      std::string err;
      if (file_writeAtomic(name, collected, err, 0600)) result = "0";
      else a.print("...error saving configuration file " + name);
    }
  }
  if (prepared) nuvconf_finish(a, dim);
}
