// TESTCRYP through the dispatcher, as the operator types it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "coding/coding.h"
#include "common/globals.h"
#include "common/output.h"
#include "interp/interp.h"
#include "support/e2e.h"

namespace {

// Each test first resets the globals and registers the coding commands, so TESTCRYP can be run
// through interp_run just as it is typed at the prompt.
class TestCryp : public ::testing::Test {
 protected:
  void SetUp() override {
    globals_reset();
    coding_registerCommands();
  }
  // Runs a line; returns what it printed.
  std::string run(const std::string& line) {
    // The capture must be live while interp_run prints, and its text is taken before it is
    // destroyed at the end of run.
    OutCapture cap;
    result = interp_run(line);
    return cap.text();
  }
  // What interp_run returned for the last line; the tests compare it with "0", "1" or the
  // command's help.
  std::string result;
};

// The text between ">>>" and "<<<" of each framed line.
std::vector<std::string> framed(const std::string& out) {
  std::vector<std::string> r;
  size_t p = 0;
  // Each pass takes the text after one ">>>" up to the next "<<<" and resumes from there; for
  // ">>>ab<<<\n", p is 0, e is 5, and substr(3, 2) gives "ab".
  while ((p = out.find(">>>", p)) != std::string::npos) {
    size_t e = out.find("<<<", p);
    r.push_back(out.substr(p + 3, e - p - 3));
    p = e;
  }
  return r;
}

TEST_F(TestCryp, HashListing) {
  EXPECT_EQ(run("testcryp hash"), "\nSupported hash:\nHAVAL MD4 MD5 RIPEMD128 RIPEMD160 SHA1 SHA256 SHA512 TIGER \n");
  EXPECT_EQ(result, "0");
  // Command and parameter names match in any case, and the hash name is shown upper-cased, as FOO
  // is in the error below.
  EXPECT_EQ(run("TESTCRYP HASH=sha1"), "\nSupported hash:\nSHA1 \n");
  EXPECT_EQ(run("testcryp hash=foo"), "...wrong hash \"FOO\"\n");
  EXPECT_EQ(run("testcryp cipher"), "...wrong hash \"\"\n");
  EXPECT_EQ(run("testcryp"), "...wrong hash \"\"\n");
}

TEST_F(TestCryp, CipherRoundTripLines) {
  std::string out = run("testcryp cipher hash=MD5");
  // rfind from position 0 can match only at the start, so this checks that the output opens with
  // the listing for MD5 alone.
  EXPECT_EQ(out.rfind("\nSupported hash:\nMD5 \n\nSupported cipher (hash=MD5):\n", 0), 0u);
  for (const char* c : {"BLOWFISH", "CAST128", "CAST256", "3DES", "ICE2", "IDEA", "MARS", "MISTY1", "RC2", "RC4",
                        "RC5", "RC6", "AES", "SERPENT", "TEA", "TWOFISH"})
    EXPECT_NE(out.find(std::string("\nYes -> ") + c + "\n"), std::string::npos) << c;
  // DES, ICE and THINICE are marked "No" padded with a second blank, so their names line up with
  // the "Yes" lines.
  for (const char* c : {"DES", "ICE", "THINICE"})
    EXPECT_NE(out.find(std::string("\nNo  -> ") + c + "\n"), std::string::npos) << c;

  out = run("testcryp cipher=whatever hash=sha512 text=a short line");
  size_t yes = 0;
  // p moves past each match so the same "Yes -> " is never counted twice; an unknown CIPHER= value
  // still gives the full listing, with five ciphers marked Yes for SHA512.
  for (size_t p = 0; (p = out.find("Yes -> ", p)) != std::string::npos; ++p) ++yes;
  EXPECT_EQ(yes, 5u);
  for (const char* c : {"MARS", "RC2", "RC4", "RC5", "RC6"})
    EXPECT_NE(out.find(std::string("Yes -> ") + c + "\n"), std::string::npos) << c;
}

TEST_F(TestCryp, EncodeAndDecodeText) {
  // Missing or empty parameters print the usage line but still return "0".
  EXPECT_EQ(run("testcryp encode"), "wrong parameters: see the \"TESTCRYP HELP\" command\n");
  EXPECT_EQ(result, "0");
  EXPECT_EQ(run("testcryp zuva=AES_SHA256"), "wrong parameters: see the \"TESTCRYP HELP\" command\n");
  EXPECT_EQ(run("testcryp decode zuva="), "wrong parameters: see the \"TESTCRYP HELP\" command\n");

  // The text after TEXT= is the rest of the line, blanks tidied, case kept.
  auto ct = framed(run("testcryp encode zuva=AES_SHA256 text=One  Two   hash"));
  ASSERT_EQ(ct.size(), 1u);
  std::string plain;
  // Without KEY= the command encrypts with coding_testPassPhrase.
  cryp_decryptStr(plain, ct[0], coding_testPassPhrase(), "AES_SHA256");
  EXPECT_EQ(plain, "One Two hash");

  std::string out = run("testcryp decode ZUVA=AES_SHA256 text=" + ct[0]);
  EXPECT_EQ(out, ">>>One Two hash<<<\n\n");

  // KEY= as typed; the pass phrase is never shown.
  out = run("testcryp encode key=Sup3rS3cret zuva=RC6_SHA512_12_1 text=hi");
  EXPECT_EQ(out.find("Sup3rS3cret"), std::string::npos);
  cryp_decryptStr(plain, framed(out)[0], "Sup3rS3cret", "RC6_SHA512_12_1");
  EXPECT_EQ(plain, "hi");

  // The IDEA mode is not this command's.
  EXPECT_EQ(run("testcryp encode zuva=_63_9 text=hi"), ">>><<<\n\n");

  // The sample text, encrypted whole.
  ct = framed(run("testcryp encode zuva=twofish_tiger"));
  // ZUVA= was typed in lower case, and the command upper-cases it.
  cryp_decryptStr(plain, ct[0], coding_testPassPhrase(), "TWOFISH_TIGER");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 6);
  EXPECT_NE(plain.find("\xC2\xA3"), std::string::npos);
}

TEST_F(TestCryp, Files) {
  TempDir dir;
  const std::string f = dir.file("cipher.txt");
  std::string out = run("testcryp encode zuva=AES_SHA256 file=" + f + " text=line one");
  EXPECT_NE(out.find("...created file " + f + "\n"), std::string::npos);

  // Three ciphertext lines give three framed lines, each followed by an empty line.
  std::string a, b, c;
  cryp_encryptStr(a, "first", "k", "MARS_MD5");
  cryp_encryptStr(b, "second!", "k", "MARS_MD5");
  cryp_encryptStr(c, "third", "k", "MARS_MD5");
  // The lines end in CRLF, in LF, and in an empty line; the empty line gives no frame.
  std::ofstream(f, std::ios::binary) << a << "\r\n" << b << "\n\n" << c << "\n";
  out = run("testcryp decode key=k zuva=MARS_MD5 file=" + f);
  EXPECT_EQ(out, "...loaded file " + f + "\n\n>>>first<<<\n\n>>>second!<<<\n\n>>>third<<<\n\n");

  out = run("testcryp decode zuva=AES_SHA256 file=" + dir.file("missing.txt"));
  EXPECT_EQ(out, "...file " + dir.file("missing.txt") + " not found.\n");

  out = run("testcryp encode zuva=AES_SHA256 file=" + dir.file("no/such/dir.txt") + " text=x");
  // A file in a folder that does not exist cannot be created, and an Err. line is printed.
  EXPECT_NE(out.find("\nErr."), std::string::npos);
}

TEST_F(TestCryp, HandlerConventions) {
  std::string out = run("testcryp bogus hash=md5");
  EXPECT_EQ(result, "1");
  // An unknown parameter sets the result to "1", yet the hash listing still follows the error.
  EXPECT_EQ(out, "TESTCRYP err.1: parameter \"BOGUS\" not valid.\n\nSupported hash:\nMD5 \n");
  EXPECT_EQ(run("testcryp hash fl=e"), "");
  EXPECT_EQ(run("testcryp hash fl=?"), "");
  // With FL=? nothing is printed and the help text becomes the result.
  EXPECT_EQ(result, interp_helpOf("TESTCRYP"));
  EXPECT_EQ(run("testcryp help hash"), interp_helpOf("TESTCRYP") + "\n");
  flag_clear(qsf_echo);
  EXPECT_EQ(run("testcryp hash fl=E"), "");
}

}  // namespace
