// TESTCRYP: which hashes work, which ciphers work with a hash, and
// encrypting or decrypting a text or a file's lines in the cipher and hash
// mode.
#include <mutex>

#include "coding/cryp_internal.h"
#include "common/files.h"
#include "common/text.h"
#include "interp/interp.h"
#include "interp/source.h"

namespace {

// Guards gTestKey, the pass phrase used when no KEY= parameter is given; coding_testPassPhrase
// reads it under this lock.
std::mutex gTestKeyMutex;
std::string gTestKey = "quastovar";

// Default text for encoding and for the cipher round trip when TEXT= is absent or empty; its
// symbol line includes non-ASCII UTF-8 characters.
const char kSampleText[] =
    "Hello world.\n"
    "This is a test of the payload encryption.\n"
    "Have a nice day!\n"
    "...SEND DIM=NUVNET BACK PUT_INFO A1...\n"
    "Symbols: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \xC2\xA3 \xC2\xB0 \xC2\xA7\n"
    "End of the sample text.\n";

}  // namespace

// Returns a copy made under the lock, so callers hold no reference into the shared string.
std::string coding_testPassPhrase() {
  std::lock_guard<std::mutex> g(gTestKeyMutex);
  return gTestKey;
}

void cmd_testCryp(std::string& result, std::vector<std::string>& words) {
  // TEXT= takes the rest of the line, so the words after it are not parameters.
  size_t textAt = words.size();
  // The scan starts at index 1, so words[0] is never taken as TEXT=, and only the first TEXT= word
  // counts.
  for (size_t i = 1; i < words.size(); ++i)
    if (str_startsWithCi(words[i], "TEXT=")) {
      textAt = i;
      break;
    }
  std::string text;
  if (textAt < words.size()) {
    text = words[textAt].substr(5);
    // The words after it are joined with one space each, e.g. TEXT=ab followed by cd gives "ab
    // cd".
    for (size_t i = textAt + 1; i < words.size(); ++i) text += " " + words[i];
  }
  if (text.empty()) text = kSampleText;
  // Only the words before TEXT= go to the parameter parser; with no TEXT= every word does.
  std::vector<std::string> params(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(textAt));

  TcmdArgs a(result, params);
  bool allHashes = false, cipherTest = false, encode = false, decode = false;
  bool zuvaGiven = false, fileGiven = false, keyGiven = false;
  std::string hashName, file, key, zuva;
  // Words are matched in turn, so a later HASH or HASH= overrides an earlier one, as a later
  // ENCODE or DECODE does; an unknown word makes the callback return false.
  if (!a.examine([&](const std::string& w) {
        std::string v;
        if (str_equalsCi(w, "HASH")) {
          allHashes = true;
        } else if (str_keyValue(w, "HASH=", v)) {
          allHashes = false;
          hashName = str_upper(v);
        } else if (str_equalsCi(w, "CIPHER") || str_startsWithCi(w, "CIPHER=")) {
          cipherTest = true;
        } else if (str_equalsCi(w, "ENCODE")) {
          encode = true;
          decode = false;
        } else if (str_equalsCi(w, "DECODE")) {
          decode = true;
          encode = false;
        } else if (str_keyValue(w, "FILE=", v)) {
          fileGiven = true;
          file = v;
        } else if (str_keyValue(w, "KEY=", v)) {
          keyGiven = true;
          key = v;
        } else if (str_keyValue(w, "ZUVA=", v)) {
          zuvaGiven = true;
          zuva = v;
        } else {
          return false;
        }
        return true;
      }))
    return;
  if (!a.run) return;
  // KEY= replaces the stored test pass phrase for this call only; an empty KEY= still counts as
  // given.
  const std::string passPhrase = keyGiven ? key : coding_testPassPhrase();

  if (encode || decode || zuvaGiven) {
    // ZUVA= without ENCODE or DECODE, or either of them without a non-empty ZUVA=, is rejected.
    if (!(encode || decode) || zuva.empty()) {
      a.print("wrong parameters: see the \"TESTCRYP HELP\" command");
      return;
    }
    if (decode) {
      if (fileGiven) {
        // With FILE=, the file's content replaces the TEXT= or sample text; a missing file leaves
        // nothing to decode.
        if (file_readText(file, text)) {
          a.print("...loaded file " + file);
          a.print("");
        } else {
          text.clear();
          a.print("...file " + file + " not found.");
        }
      }
      // Each non-empty line is decrypted on its own, so a file may hold one encrypted text per
      // line.
      for (const auto& line : interp_splitSourceLines(text)) {
        if (line.empty()) continue;
        std::string plain;
        cryp_decryptStr(plain, line, passPhrase, zuva);
        a.print(">>>" + plain + "<<<");
        a.print("");
      }
    } else {
      std::string c;
      // The whole text, line breaks included, is encrypted as one string; it is printed first and
      // then written to FILE= if given.
      cryp_encryptStr(c, text, passPhrase, zuva);
      a.print(">>>" + c + "<<<");
      a.print("");
      if (fileGiven) {
        std::string err;
        if (file_writeText(file, c, err))
          a.print("...created file " + file);
        else
          a.print(err);
      }
    }
    return;
  }

  TDigest digest;
  // Unless HASH was given, the named hash (empty when no HASH= came) must produce a digest, which
  // the cipher test below then uses.
  if (!allHashes && !cryp_digest(hashName, passPhrase, digest)) {
    a.print("...wrong hash \"" + hashName + "\"");
    return;
  }
  std::string supported, unsupported;
  for (const auto& h : cryp_hashTable()) {
    // Either every table entry or only the one named is tried; the name must match exactly, which
    // is why HASH= was upper-cased.
    if (!allHashes && hashName != h.name) continue;
    TDigest d;
    (cryp_digest(h.name, passPhrase, d) ? supported : unsupported) += std::string(h.name) + " ";
  }
  if (!supported.empty()) {
    a.print("");
    a.print("Supported hash:");
    a.print(supported);
  }
  if (!unsupported.empty()) {
    a.print("");
    a.print("Unsupported hash:");
    a.print(unsupported);
  }
  // The cipher test needs one hash, so CIPHER together with HASH prints no cipher list.
  if (cipherTest && !allHashes) {
    a.print("");
    a.print("Supported cipher (hash=" + hashName + "):");
    for (const auto& c : cryp_cipherTable()) {
      std::string enc, dec;
      cryp_cipherStr(enc, c.name, digest, passPhrase, text, 1);
      // Each cipher runs over the text, then over its output with the last argument 0; Yes means
      // that second pass gave back the text unchanged.
      cryp_cipherStr(dec, c.name, digest, passPhrase, enc, 0);
      a.print((dec == text ? "Yes -> " : "No  -> ") + std::string(c.name));
    }
  }
}
