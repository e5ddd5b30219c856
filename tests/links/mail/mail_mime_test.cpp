// The MIME decoder over whole messages as they arrive from a mail server,
// and its pieces over the encodings' own examples.
#include <gtest/gtest.h>

#include "links/mail/mail_mime.h"

namespace {

using namespace std::string_literals;

// One whole message and what mime_decode must make of it: the From value as it came (display name
// kept), the decoded subject, the body split into lines by mime_lines, and whether the problem
// text is set.
struct MessageCase {
  const char* name;
  std::string raw;
  std::string from;
  std::string subject;
  TopArrOfAnsiString lines;
  bool problem;  // a structure that cannot be read
};

const std::string kHead = "From: Plant A <plant@example.org>\r\nTo: b@example.org\r\nSubject: CMDS\r\n";

std::vector<MessageCase> messageCases() {
  std::vector<MessageCase> c;
  c.push_back({"plain text, no content type", kHead + "\r\nput d.1 5\r\n\r\nput d.2 6\r\n",
               "Plant A <plant@example.org>", "CMDS", {"put d.1 5", "put d.2 6"}, false});
  c.push_back({"LF line ends", "From: a@b\nSubject: x\n\nline one\nline two\n", "a@b", "x",
               {"line one", "line two"}, false});
  // Blanks before a line end are dropped, the soft break "=\r\n" joins "long li" and "ne", =E9
  // stays the single byte 0xE9 with no charset conversion, and the bad escapes in "x=4=zz" are
  // kept as written.
  c.push_back({"quoted-printable with soft breaks and escapes",
               kHead +
                   "Content-Type: text/plain; charset=iso-8859-1\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                   "put d.1 =3D 5   \r\nlong li=\r\nne caf=E9\r\nx=4=zz\r\n",
               "Plant A <plant@example.org>", "CMDS", {"put d.1 = 5", "long line caf\xE9", "x=4=zz"}, false});
  // The encoded text runs across two lines, so line breaks inside base64 are skipped; the
  // upper-case BASE64 shows the encoding name is matched without regard to case.
  c.push_back({"base64 body over several lines",
               kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
                       "cHV0IGQuMSA1CnB1dCBk\r\nLjIgNgo=\r\n",
               "Plant A <plant@example.org>", "CMDS", {"put d.1 5", "put d.2 6"}, false});
  // The quoted boundary holds ';' and '=' and sits on a folded header line; the html part, the
  // preamble and the epilogue are all passed over.
  c.push_back({"multipart/alternative takes the text/plain part",
               kHead +
                   "MIME-Version: 1.0\r\n"
                   "Content-Type: multipart/alternative;\r\n boundary=\"=_b;1\"\r\n\r\n"
                   "preamble\r\n--=_b;1\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
                   "--=_b;1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                   "put d.3 =37\r\n--=_b;1--\r\nepilogue\r\n",
               "Plant A <plant@example.org>", "CMDS", {"put d.3 7"}, false});
  // Only the first text/plain found (inside the inner alternative) is taken, so "second" in the
  // outer part never appears.
  c.push_back({"nested multipart/mixed around an alternative",
               kHead +
                   "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
                   "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
                   "--inner\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--inner--\r\n"
                   "--outer\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--outer--\r\n",
               "Plant A <plant@example.org>", "CMDS", {"first"}, false});
  c.push_back({"a part without headers is text/plain",
               kHead + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbare\r\n--b--\r\n",
               "Plant A <plant@example.org>", "CMDS", {"bare"}, false});
  // A missing closing delimiter is not a problem; the part runs to the end of the message.
  c.push_back({"multipart cut off before its closing delimiter",
               kHead + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ncut\r\n",
               "Plant A <plant@example.org>", "CMDS", {"cut"}, false});
  // Blanks between two encoded words vanish, but the blank before the plain word "end" stays; '_'
  // in a Q word is a space, and ISO-8859-1 bytes are not turned into UTF-8.
  c.push_back({"RFC 2047 subject and sender, B and Q words, blanks between words dropped",
               "From: =?UTF-8?Q?J=C3=BCrg_Meier?= <jm@example.org>\r\n"
               "Subject: =?utf-8?B?Q01EUw==?= =?ISO-8859-1?q?_=E9t=E9?= end\r\n\r\nbody\r\n",
               "J\xC3\xBCrg Meier <jm@example.org>", "CMDS \xE9t\xE9 end", {"body"}, false});
  // Unfolding removes only the CRLF, so the tab that starts the next line stays in the subject.
  c.push_back({"folded subject is unfolded",
               "From: a@b\r\nSubject: part one\r\n\tpart two\r\n\r\nbody\r\n", "a@b", "part one\tpart two",
               {"body"}, false});
  // An unreadable multipart sets problem and yields no text lines.
  c.push_back({"malformed boundary: parameter missing",
               kHead + "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\ntext\r\n--b--\r\n",
               "Plant A <plant@example.org>", "CMDS", {}, true});
  c.push_back({"malformed boundary: never appears",
               kHead + "Content-Type: multipart/mixed; boundary=zzz\r\n\r\n--b\r\n\r\ntext\r\n--b--\r\n",
               "Plant A <plant@example.org>", "CMDS", {}, true});
  // No text/plain anywhere is not a problem, only an empty text.
  c.push_back({"no text/plain part", kHead + "Content-Type: application/octet-stream\r\n\r\nAAAA\r\n",
               "Plant A <plant@example.org>", "CMDS", {}, false});
  // Without an empty line the whole message is header, so the body is empty.
  c.push_back({"no From, no empty line", "Subject: only header\r\n", "", "only header", {}, false});
  // The s suffix makes these literals std::string, so the NUL byte is kept in the input and in the
  // expected line.
  c.push_back({"NUL bytes and invalid UTF-8 kept as bytes",
               "From: a@b\r\nSubject: \xFF\xFE\r\n\r\nput\0x \xC3\x28\r\n"s, "a@b", "\xFF\xFE",
               {"put\0x \xC3\x28"s}, false});
  return c;
}

TEST(MailMime, MessagesDecodeToSenderSubjectAndTextLines) {
  for (const auto& c : messageCases()) {
    SCOPED_TRACE(c.name);
    TmimeMessage m = mime_decode(c.raw);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(mime_lines(m.text), c.lines);
    // A problem is reported as a non-empty string, so its text is printed when the expectation
    // fails.
    EXPECT_EQ(!m.problem.empty(), c.problem) << m.problem;
  }
}

TEST(MailMime, EncodedWordsAndTransferEncodings) {
  struct Case {
    const char* kind;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"words", "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"words", "(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"words", "(=?ISO-8859-1?Q?a?=  \t =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"words", "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=", "If you can read this yo"},
      {"words", "=?bad word?= =?x?Z?y?= =?x?Q?unclosed", "=?bad word?= =?x?Z?y?= =?x?Q?unclosed"},
      {"words", "=?UTF-8*en?Q?=41=4?=", "A=4"},
      {"qp", "a=\r\nb=3d=3D=\nc", "ab==c"},
      {"qp", "trail \t\r\nx=", "trail\nx"},
      {"qp", "=G1 =", "=G1 "},
      {"base64", "Zm9v\r\nYmFy\r\n", "foobar"},
      {"base64", "Zm9vYg==", "foob"},
      {"base64", "Zm9v!YmE=garbage", "fooba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.in);
    // The case's kind picks which single decoder runs: words, qp, or base64 for anything else.
    const std::string got = std::string(c.kind) == "words" ? mime_decodeWords(c.in)
                            : std::string(c.kind) == "qp"  ? mime_decodeQp(c.in)
                                                           : mime_decodeBase64(c.in);
    EXPECT_EQ(got, c.out);
  }
}

// The media type comes back lower-case and trimmed, parameter names match without regard to case,
// a quoted value loses its quotes and backslash escapes, and an absent parameter gives "".
TEST(MailMime, ContentTypeParameters) {
  const std::string ct = "Multipart/Mixed ; charset=us-ascii; BOUNDARY=\"a;\\\"b\"; x=1";
  EXPECT_EQ(mime_mediaType(ct), "multipart/mixed");
  EXPECT_EQ(mime_param(ct, "boundary"), "a;\"b");
  EXPECT_EQ(mime_param(ct, "x"), "1");
  EXPECT_EQ(mime_param(ct, "none"), "");
}

// The addresses of an address list, read from the value as it came.
TEST(MailMime, AddressListsGiveTheirAddresses) {
  // mime_addresses returns whether the list is well formed and fills got; for each invalid list
  // here got stays empty.
  struct Case {
    std::string value;
    bool valid;
    std::vector<std::string> addresses;
  };
  // Comments, display names and source routes are dropped, blanks around '@' go, a quoted local
  // part stays, groups are flattened, and an encoded word that looks like an address is not taken
  // as one.
  const std::vector<Case> cases = {
      {"Plant A <Plant@Example.org>", true, {"Plant@Example.org"}},
      {"ops@z.test (the ops), \"B, b\" <b@z.test>", true, {"ops@z.test", "b@z.test"}},
      {"=?UTF-8?Q?=3Cx=40y=3E?= <real@z.test>", true, {"real@z.test"}},
      {"< ops @ z.test >, <@relay.test:b@z.test>", true, {"ops@z.test", "b@z.test"}},
      {"\"a b\"@z.test", true, {"\"a b\"@z.test"}},
      {"Team: a@z.test, b@z.test; c@z.test", true, {"a@z.test", "b@z.test", "c@z.test"}},
      {"", true, {}},
      {"<a@z.test> b@z.test", false, {}},
      {"a b@z.test", false, {}},
      {"a@z.test>", false, {}},
      {"Team: a@z.test", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> got;
    EXPECT_EQ(mime_addresses(c.value, got), c.valid);
    EXPECT_EQ(got, c.addresses);
  }
  // Every From field is collected, whatever the case of its name, in order and undecoded.
  EXPECT_EQ(mime_decode("From: a@b\r\nTo: c@d\r\nfrom: =?x?q?e?= <f@g>\r\n\r\n").fromFields,
            (std::vector<std::string>{"a@b", "=?x?q?e?= <f@g>"}));
}

// Forty levels of multipart, each part opening the next boundary; the decoder stops before
// reaching the text and names the reason.
TEST(MailMime, DeepNestingIsBoundedAndReported) {
  std::string body;
  std::string head = "From: a@b\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < 40; ++i)
    body += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "\r\n\r\n";
  body += "--b39\r\n\r\ndeep\r\n";
  TmimeMessage m = mime_decode(head + body);
  EXPECT_TRUE(m.text.empty());
  EXPECT_EQ(m.problem, "multipart nested too deeply");
}

}  // namespace
