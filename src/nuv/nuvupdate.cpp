/*
 * Serves NUVUPDATE: the command resolves DIM= to a NUV DIM and calls nuv_updatePages. Under the
 * dataMutex shared with the decoder thread, that function copies RX into STS and clears RX's key
 * bytes. It then derives CHG, UP and DN bit by bit from STS against PREV, and finally makes STS
 * the new PREV.
 */
#include "nuv/nuvupdate.h"

#include "interp/interp.h"

void nuv_updatePages(TdimNuv& dim) {
  std::lock_guard<std::mutex> g(dim.dataMutex);
  TdimNuvD& ev = dim.events;
  ev.sts = ev.rx;
  for (TnuvDevD& n : ev.rx.node) n.k1 = n.k2 = n.k3 = n.anyK = 0;
  const uint8_t* sts = ev.bytes() + 1 * kNuvPageBytes;
  const uint8_t* prev = ev.bytes() + 2 * kNuvPageBytes;
  uint8_t* chg = ev.bytes() + 3 * kNuvPageBytes;
  uint8_t* up = ev.bytes() + 4 * kNuvPageBytes;
  uint8_t* dn = ev.bytes() + 5 * kNuvPageBytes;
  // The pages are computed per bit. For example, STS $06 and PREV $03 give CHG $05, UP $04 (bits
  // that rose) and DN $01 (bits that fell).
  for (int i = 0; i < kNuvPageBytes; ++i) {
    chg[i] = static_cast<uint8_t>(sts[i] ^ prev[i]);
    up[i] = static_cast<uint8_t>(sts[i] & chg[i]);
    dn[i] = static_cast<uint8_t>(~sts[i] & chg[i]);
  }
  // This must come after the loop, which still reads the old PREV. The next update compares
  // against this one.
  ev.prev = ev.sts;
}

void cmd_nuvUpdate(std::string& result, std::vector<std::string>& words) {
  TcmdArgs a(result, words, "1");
  std::string name, v;
  if (!a.examine([&](const std::string& w) {
        if (str_keyValue(w, "DIM=", v)) {
          name = str_upper(v);
          return true;
        }
        a.run = false;  // any other word suppresses the update
        return false;
      }))
    return;
  result = "1";
  // Without DIM=, or after any other word, nothing is updated and the result stays "1".
  if (!a.run || name.empty()) return;
  TdimPtr d = dim_find(name);
  auto* nuv = dim_as<TdimNuv>(d.get());
  if (!nuv) {
    a.print("...error reading DIM: " + name + " no exists or not NUV type");
    return;
  }
  nuv_updatePages(*nuv);
  result = "0";
}
