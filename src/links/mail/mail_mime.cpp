/*
 * Turns a raw mail message into its sender, subject and plain text. mime_decode splits the header
 * from the body at the first empty line, reads the header fields (folded lines included) and
 * decodes the encoded words in their values. It then walks the entity tree: multipart bodies are
 * cut at their boundary lines and searched part by part, at most kMaxDepth levels deep. The first
 * text/plain entity found gives the text, after its transfer encoding is undone. The address-list
 * reader and the line splitter work on the values and text this yields.
 */
#include "links/mail/mail_mime.h"

#include "common/base64.h"

namespace {

// Multipart structures nest; deeper ones are not searched.
constexpr int kMaxDepth = 8;

// Gives 0..15 for a hex digit of either case, else -1; callers check both digits of an "=XX"
// before combining them.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The lines of a text without their ends (CR LF or LF; a lone CR stays).
std::vector<std::string_view> lfLines(std::string_view text) {
  // A final line end adds no empty line: "a\r\nb\n" gives "a", "b", while "a\n\nb" gives "a", "",
  // "b".
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t cut = end;
    if (cut > at && text[cut - 1] == '\r') --cut;
    out.push_back(text.substr(at, cut - at));
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return out;
}

// One "=?charset?X?text?=" word at s[at]; false when it is none.
bool encodedWord(const std::string& s, size_t at, size_t& end, std::string& decoded) {
  // The charset must not be empty and the encoding letter must be followed by '?'. The charset is
  // not used: the decoded bytes are taken as they are.
  if (s.compare(at, 2, "=?") != 0) return false;
  size_t q1 = s.find('?', at + 2);
  if (q1 == std::string::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  const char enc = str_upperChar(s[q1 + 1]);
  if (enc != 'B' && enc != 'Q') return false;
  size_t close = s.find("?=", q1 + 3);
  if (close == std::string::npos) return false;
  // A blank or line end anywhere in the word makes it no encoded word, so the text stays as it
  // stands.
  for (size_t i = at; i < close; ++i)
    if (isBlank(s[i]) || s[i] == '\r' || s[i] == '\n') return false;
  const std::string text = s.substr(q1 + 3, close - q1 - 3);
  decoded.clear();
  if (enc == 'B') {
    decoded = b64_decodeLenient(text);
  } else {
    // Q text: '_' is a space and "=XX" with two hex digits is one byte. An '=' without them is
    // kept, so "a_b=41" gives "a bA".
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        decoded += ' ';
      } else if (text[i] == '=' && i + 2 < text.size() && hexVal(text[i + 1]) >= 0 && hexVal(text[i + 2]) >= 0) {
        decoded += static_cast<char>(hexVal(text[i + 1]) * 16 + hexVal(text[i + 2]));
        i += 2;
      } else {
        decoded += text[i];
      }
    }
  }
  end = close + 2;
  return true;
}

// Splits a Content-Type value at the semicolons outside quotes.
std::vector<std::string> ctSegments(const std::string& v) {
  // A backslash in quotes copies itself and the next character, so an escaped quote does not end
  // the quoting. Quotes stay in the segments. `text/plain; name="a;b"` gives "text/plain" and `
  // name="a;b"`. At least one segment always comes back, so mime_mediaType can take [0] even for
  // an empty value.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted && c == '\\' && i + 1 < v.size()) {
      cur += c;
      cur += v[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Only blanks may follow "--boundary" or "--boundary--". A line that goes on with other characters
// is part content, so a longer boundary that shares the prefix is not taken for this one.
bool isDelimiter(std::string_view line, const std::string& dash, bool& last) {
  if (line.size() < dash.size() || line.compare(0, dash.size(), dash) != 0) return false;
  std::string_view rest = line.substr(dash.size());
  last = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
  if (last) rest.remove_prefix(2);
  for (char c : rest)
    if (!isBlank(c)) return false;
  return true;
}

// The text of one entity (a message or a part): true when found.
bool entityText(const std::string& header, const std::string& body, int depth, std::string& text,
                std::string& problem) {
  const std::vector<TmimeField> fields = mime_fields(header);
  std::string ct = mime_field(fields, "Content-Type");
  // A missing Content-Type counts as text/plain.
  const std::string type = ct.empty() ? std::string("text/plain") : mime_mediaType(ct);
  if (type.compare(0, 10, "multipart/") == 0) {
    if (depth >= kMaxDepth) {
      problem = "multipart nested too deeply";
      return false;
    }
    const std::string boundary = mime_param(ct, "boundary");
    if (boundary.empty()) {
      problem = "multipart without a boundary";
      return false;
    }
    const std::string dash = "--" + boundary;
    // Lines before the first delimiter and after the closing one are skipped because inPart is
    // false. Part lines are joined again with LF only.
    std::vector<std::string_view> lines = lfLines(body);
    bool inPart = false, any = false;
    std::string part;
    // The first problem met inside a part is the one reported.
    auto tryPart = [&](std::string& found) {
      std::string h, b, inner;
      mime_split(part, h, b);
      if (entityText(h, b, depth + 1, found, inner)) return true;
      if (problem.empty()) problem = inner;
      return false;
    };
    for (std::string_view line : lines) {
      bool last = false;
      if (isDelimiter(line, dash, last)) {
        // The part collected so far is tried at each delimiter, and the first part that yields
        // text ends the search.
        if (inPart && tryPart(text)) return true;
        any = true;
        inPart = !last;
        part.clear();
        if (last) break;
        continue;
      }
      if (inPart) {
        part.append(line);
        part += '\n';
      }
    }
    // A structure cut off before its closing delimiter: its last part counts.
    if (inPart && tryPart(text)) return true;
    // Only when no delimiter line was met at all; otherwise the first problem from inside a part,
    // if any, stays.
    if (!any) problem = "multipart boundary not found";
    return false;
  }
  // Any other media type yields no text and sets no problem, so a message that has only such parts
  // comes back with an empty problem.
  if (type != "text/plain") return false;
  text = mime_decodeBody(body, mime_field(fields, "Content-Transfer-Encoding"));
  return true;
}

}  // namespace

// An empty line counts only when a line end follows it. "A: 1\r\n\r\nhi" gives the header "A:
// 1\r\n" (its last line end kept) and the body "hi". Without an empty line the whole text is the
// header and the body is empty.
void mime_split(const std::string& raw, std::string& header, std::string& body) {
  size_t at = 0;
  while (at < raw.size()) {
    size_t lf = raw.find('\n', at);
    size_t end = lf == std::string::npos ? raw.size() : lf;
    size_t len = end - at;
    if (len > 0 && raw[end - 1] == '\r') --len;
    if (len == 0 && lf != std::string::npos) {
      header = raw.substr(0, at);
      body = raw.substr(lf + 1);
      return;
    }
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  header = raw;
  body.clear();
}

std::vector<TmimeField> mime_fields(const std::string& header) {
  std::vector<TmimeField> out;
  bool open = false;
  for (std::string_view line : lfLines(header)) {
    // A continuation line is appended with its leading blank and without the line end. It is
    // dropped when the line before it was no field.
    if (!line.empty() && isBlank(line[0])) {
      if (open) out.back().second.append(line);
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon, or with a colon in the first place, are no field.
    open = colon != std::string_view::npos && colon > 0;
    if (!open) continue;
    std::string name = str_trim(line.substr(0, colon));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && isBlank(v[0])) v.remove_prefix(1);
    out.emplace_back(std::move(name), std::string(v));
  }
  return out;
}

// Takes the first match, ignoring case; an absent field and an empty one both give "".
std::string mime_field(const std::vector<TmimeField>& fields, const std::string& name) {
  for (const auto& f : fields)
    if (str_equalsCi(f.first, name)) return str_trim(mime_decodeWords(f.second));
  return "";
}

// Every match in header order, with no decoding and no trimming.
std::vector<std::string> mime_rawFields(const std::vector<TmimeField>& fields, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (str_equalsCi(f.first, name)) out.push_back(f.second);
  return out;
}

namespace {

// One address being read: its characters, and whether two words stood apart
// in it (blanks or a comment between characters that are no "." or "@"),
// which no address has.
struct AddrText {
  std::string text;
  bool gap = false;     // a blank or comment since the last character
  bool broken = false;  // two words stood apart
  void add(char c) {
    // The check uses the previous and next character: "a b" is broken, while "a . b" and "a @ b"
    // are not.
    if (gap && !text.empty() && text.back() != '.' && text.back() != '@' && c != '.' && c != '@') broken = true;
    gap = false;
    text += c;
  }
  // A string, such as a quoted one, counts as one word: only its first character is checked
  // against the gap.
  void add(const std::string& s) {
    if (s.empty()) return;
    add(s[0]);
    text.append(s, 1, std::string::npos);
  }
  void clear() { *this = AddrText(); }
};

// A quoted string at v[at] ('"'), kept as it stands; false when it is open.
bool quotedAt(const std::string& v, size_t& at, std::string& q) {
  q = "\"";
  for (size_t i = at + 1; i < v.size(); ++i) {
    q += v[i];
    if (v[i] == '\\' && i + 1 < v.size()) {
      q += v[++i];
    } else if (v[i] == '"') {
      at = i + 1;
      return true;
    }
  }
  return false;
}

// Skips a comment at v[at] ('('), nested ones and escapes included; false
// when it is open.
bool skipComment(const std::string& v, size_t& at) {
  // The opening '(' takes depth to 1, and a backslash skips the character after it.
  int depth = 0;
  for (size_t i = at; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
    } else if (v[i] == '(') {
      ++depth;
    } else if (v[i] == ')' && --depth == 0) {
      at = i + 1;
      return true;
    }
  }
  return false;
}

bool readAddresses(const std::string& value, std::vector<std::string>& out) {
  AddrText outside;  // the mailbox outside its brackets: its address when it has none
  AddrText inside;   // what stood in its brackets
  int brackets = 0;  // bracketed addresses in this mailbox
  bool inBracket = false, inGroup = false;
  // Words after a mailbox's closing bracket make it no mailbox.
  auto addOutside = [&](const std::string& s) {
    if (brackets > 0) return false;
    outside.add(s);
    return true;
  };
  // Ends one mailbox at a "," or ";" or at the end of the value.
  auto finish = [&]() {
    // A mailbox with two bracketed addresses is refused.
    if (brackets > 1) return false;
    AddrText& a = brackets == 1 ? inside : outside;
    std::string addr = a.text;
    if (brackets == 1 && !addr.empty() && addr[0] == '@') {
      // An old source route ("<@relay:ops@z.test>") in front of the address.
      const size_t colon = addr.find(':');
      if (colon == std::string::npos) return false;
      addr.erase(0, colon + 1);
    }
    if (a.broken || (brackets == 1 && addr.empty())) return false;
    // An empty mailbox, as between two commas, adds nothing and is no error; "<>" is refused by
    // the check above it.
    if (!addr.empty()) out.push_back(addr);
    outside.clear();
    inside.clear();
    brackets = 0;
    return true;
  };
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    AddrText& cur = inBracket ? inside : outside;
    if (c == '"') {
      std::string q;
      if (!quotedAt(value, i, q)) return false;
      if (inBracket) inside.add(q);
      else if (!addOutside(q)) return false;
      continue;
    }
    if (c == '(') {
      if (!skipComment(value, i)) return false;
      cur.gap = true;
      continue;
    }
    ++i;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      cur.gap = true;
    } else if (inBracket) {
      if (c == '<') return false;
      if (c == '>') inBracket = false;
      else cur.add(c);
    } else if (c == '<') {
      inBracket = true;
      ++brackets;
      inside.clear();
    } else if (c == '>') {
      return false;
    } else if (c == ':') {
      // A group: the words before the colon are its name.
      if (inGroup || brackets > 0) return false;
      inGroup = true;
      // The group name is dropped; the mailboxes after it are read up to the ';' that closes the
      // group.
      outside.clear();
    } else if (c == ',' || c == ';') {
      if (!finish()) return false;
      if (c == ';') {
        if (!inGroup) return false;
        inGroup = false;
      }
    } else if (!addOutside(std::string(1, c))) {
      return false;
    }
  }
  // The value must end with its brackets and group closed; the last mailbox is ended here.
  return !inBracket && !inGroup && finish();
}

}  // namespace

bool mime_addresses(const std::string& value, std::vector<std::string>& out) {
  out.clear();
  if (readAddresses(value, out)) return true;
  // Clearing again means a refused value never leaves part of a list behind.
  out.clear();
  return false;
}

std::string mime_decodeWords(const std::string& value) {
  std::string out, blanks, word;
  bool afterWord = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = 0;
    if (value[i] == '=' && encodedWord(value, i, end, word)) {
      // Blanks between two encoded words are dropped, and blanks next to plain text stay.
      // "=?a?Q?x?= =?a?Q?y?= z" gives "xy z".
      if (!afterWord) out += blanks;
      blanks.clear();
      out += word;
      afterWord = true;
      i = end;
      continue;
    }
    if (isBlank(value[i])) {
      blanks += value[i++];
      continue;
    }
    out += blanks;
    blanks.clear();
    out += value[i++];
    afterWord = false;
  }
  out += blanks;
  return out;
}

std::string mime_decodeQp(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  // The "<=" runs one pass after a final line end. That pass finds an empty line with no end and
  // adds nothing, so "a=\nb\n" gives "ab\n".
  while (at <= text.size()) {
    size_t lf = text.find('\n', at);
    const bool hasEnd = lf != std::string::npos;
    size_t end = hasEnd ? lf : text.size();
    size_t cut = end;
    if (cut > at && text[cut - 1] == '\r') --cut;
    while (cut > at && isBlank(text[cut - 1])) --cut;
    bool soft = false;
    if (cut > at && text[cut - 1] == '=') {
      soft = true;
      --cut;
    }
    for (size_t i = at; i < cut; ++i) {
      if (text[i] == '=' && i + 2 < cut && hexVal(text[i + 1]) >= 0 && hexVal(text[i + 2]) >= 0) {
        out += static_cast<char>(hexVal(text[i + 1]) * 16 + hexVal(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    if (!hasEnd) break;
    // Output lines end with LF only, whatever ends them in the input.
    if (!soft) out += '\n';
    at = lf + 1;
  }
  return out;
}

std::string mime_decodeBase64(const std::string& text) { return b64_decodeLenient(text); }

std::string mime_decodeBody(const std::string& body, const std::string& encoding) {
  // Matched without case and after trimming; 7bit, 8bit or any unknown value leaves the body
  // unchanged.
  const std::string e = str_lower(str_trim(encoding));
  if (e == "base64") return mime_decodeBase64(body);
  if (e == "quoted-printable") return mime_decodeQp(body);
  return body;
}

std::string mime_mediaType(const std::string& contentType) {
  return str_lower(str_trim(ctSegments(contentType)[0]));
}

std::string mime_param(const std::string& contentType, const std::string& name) {
  std::vector<std::string> segs = ctSegments(contentType);
  for (size_t i = 1; i < segs.size(); ++i) {
    const std::string seg = str_trim(segs[i]);
    size_t eq = seg.find('=');
    if (eq == std::string::npos || !str_equalsCi(str_trim(seg.substr(0, eq)), name)) continue;
    std::string v = str_trim(seg.substr(eq + 1));
    // Inside quotes a backslash takes the next character as it is, but one just before the closing
    // quote is kept.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string un;
      for (size_t k = 1; k + 1 < v.size(); ++k) {
        if (v[k] == '\\' && k + 2 < v.size()) ++k;
        un += v[k];
      }
      return un;
    }
    return v;
  }
  return "";
}

TmimeMessage mime_decode(const std::string& raw) {
  TmimeMessage m;
  std::string header, body;
  mime_split(raw, header, body);
  const std::vector<TmimeField> fields = mime_fields(header);
  m.from = mime_field(fields, "From");
  m.fromFields = mime_rawFields(fields, "From");
  m.subject = mime_field(fields, "Subject");
  // When no text/plain entity is found the text is empty, and problem tells why when a multipart
  // structure was at fault.
  if (!entityText(header, body, 0, m.text, m.problem)) m.text.clear();
  return m;
}

TopArrOfAnsiString mime_lines(const std::string& text) {
  TopArrOfAnsiString out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // CR and LF each end a line and empty lines are dropped: "a\r\n\r\nb" gives "a", "b".
    if (c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}
