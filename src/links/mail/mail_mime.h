// A small MIME decoder for received mail: the header block (folded lines
// joined, encoded words of the "=?charset?B|Q?text?=" form decoded), the
// base64 and quoted-printable transfer encodings, and the text of a message:
// its body when it is a single text part, else the first text/plain part of
// its multipart structure (nested parts searched depth first).
//
// Texts stay byte strings: decoded words and bodies keep the bytes of their
// charset; nothing is converted. Every function takes any bytes (NUL,
// invalid UTF-8, broken encodings) and never fails: what cannot be decoded is
// kept as it came, and a structure that cannot be read gives no text, with
// the reason in TmimeMessage::problem.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

// One header field: its name as it came and its value unfolded (the line
// breaks of folding removed), not yet decoded.
using TmimeField = std::pair<std::string, std::string>;

// Splits a raw message at its first empty line (CR LF or LF ends). header
// holds the lines before it, body everything after it; a message without an
// empty line is all header.
void mime_split(const std::string& raw, std::string& header, std::string& body);
// The fields of a header block, folded lines joined, in their order.
std::vector<TmimeField> mime_fields(const std::string& header);
// The value of the first field of that name (any case), unfolded and with its
// encoded words decoded; "" when there is none.
std::string mime_field(const std::vector<TmimeField>& fields, const std::string& name);
// The values of every field of that name (any case), unfolded, not decoded.
std::vector<std::string> mime_rawFields(const std::vector<TmimeField>& fields, const std::string& name);
// The addresses of an address-list value (From, To, ...), read from the value
// as it came (not decoded), as the mail standard gives them: each mailbox's
// address is what stands in its angle brackets, or the mailbox itself when it
// has none; display names, quoted strings, comments and encoded words never
// give one, and a group gives its members. Blanks and comments inside an
// address are dropped, its case is kept. False when the value is no address
// list (an open quote, comment or bracket, two bracketed addresses in one
// mailbox, words outside brackets that are no address, an empty "<>"), and
// then out is empty; a value without any mailbox gives true and no address.
bool mime_addresses(const std::string& value, std::vector<std::string>& out);
// Decodes the encoded words of a header value; blanks between two encoded
// words are dropped, as they only separate them.
std::string mime_decodeWords(const std::string& value);
// Quoted-printable: "=XX" bytes and soft line breaks; blanks at line ends
// removed; a "=" that starts no valid escape stays as it is.
std::string mime_decodeQp(const std::string& text);
// Base64 of a body: line breaks and other characters outside the alphabet
// skipped, decoding stops at padding.
std::string mime_decodeBase64(const std::string& text);
// A body decoded by the transfer encoding named (any case); other names
// (7bit, 8bit, binary, unknown) leave it as it is.
std::string mime_decodeBody(const std::string& body, const std::string& encoding);
// The lower-cased media type of a Content-Type value ("text/plain") and the
// value of one of its parameters (name in any case, quotes removed).
std::string mime_mediaType(const std::string& contentType);
std::string mime_param(const std::string& contentType, const std::string& name);

struct TmimeMessage {
  std::string from;      // From, decoded
  std::vector<std::string> fromFields;  // every From field, unfolded, not decoded
  std::string subject;   // Subject, decoded
  std::string text;      // the decoded text of the main body ("" when none)
  std::string problem;   // why no text was found in a structure that has one; "" otherwise
};

// Decodes a whole message.
TmimeMessage mime_decode(const std::string& raw);
// The non-empty lines of a text (CR LF, LF or CR ends).
TopArrOfAnsiString mime_lines(const std::string& text);
