/*
 * Tests the line editor, the key decoder, the prompt history, hidden pass-phrase entry and piped
 * standard input. TlineEditor is driven directly with decoded keys through feed. TScriptTerminal,
 * installed by TterminalScope, lets con_editLine and con_readHiddenLine read scripted keys, or raw
 * terminal bytes that pass through the decoder first. OutCapture collects what the console writes,
 * so the tests can match redraw sequences and messages exactly. The piped tests swap standard
 * input for a real pipe that another thread writes, and read it through TRealTerminal in line
 * mode.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "common/console_io.h"
#include "common/globals.h"
#include "common/output.h"
#include "console/line_editor.h"
#include "console/terminal.h"

namespace {

std::string ext(int code) { return TScriptTerminal::extKey(code); }
// Repeats a key sequence n times; times(ext(ek_left), 3) gives three two-byte Left keys.
std::string times(const std::string& k, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += k;
  return s;
}
// Letters cycle from a to z, so letters(30) ends in "abcd" and a position in the text can be read
// off its letter.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Feeds decoded keys (extended ones as "\0" + scan code); true when Enter ended the line.
bool feed(TlineEditor& ed, const std::string& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    // A NUL as the last byte has nothing after it, so it is passed on as an ordinary code 0 and
    // starts no extended key.
    bool extended = keys[i] == '\0' && i + 1 < keys.size();
    // The cast through unsigned char keeps bytes such as 0xe4 positive, so code stays within
    // 0..255.
    int code = static_cast<unsigned char>(extended ? keys[++i] : keys[i]);
    // Keys after the one that ends the line are never fed.
    if (ed.key(code, extended)) return true;
  }
  return false;
}

// Expected editor state after the keys: cursor is a zero-based index into buffer, windowStart is
// the one-based position of the first visible character, and column is the one-based screen column
// of the cursor, equal to cursor - windowStart + 2.
struct EditCase {
  const char* name;
  int width;
  TopArrOfAnsiString history;
  std::string keys;
  std::string buffer;
  size_t cursor;
  size_t windowStart;
  int column;
};

TEST(LineEditor, KeyTables) {
  const std::string l45 = letters(45), l100 = letters(100), l30 = letters(30), l12 = letters(12);
  // Example from the first row: 45 letters in a 40-wide window leave windowStart at 7, so
  // characters 7 to 45 (39 of them) show and the cursor at 45 sits in column 45 - 7 + 2 = 40.
  // History lists are newest first. Recalling an entry puts the cursor at 0, and Down past the
  // newest brings back the line being typed, with its cursor.
  const EditCase cases[] = {
      {"45 characters scroll a 40 window", 40, {}, l45, l45, 45, 7, 40},
      {"End on a 100-character line", 40, {}, l100 + ext(ek_home) + ext(ek_end), l100, 100, 61, 41},
      {"Home goes back to the start", 40, {}, l45 + ext(ek_home), l45, 0, 1, 1},
      {"Alt+H and Alt+E", 40, {}, l45 + ext(ek_altH) + ext(ek_altE), l45, 45, 6, 41},
      {"overwrite replaces", 40, {}, "abc" + ext(ek_home) + ext(ek_insert) + "X", "Xbc", 1, 1, 2},
      {"Alt+I switches too", 40, {}, "abc" + ext(ek_home) + ext(ek_altI) + "XY", "XYc", 2, 1, 3},
      {"insert mode inserts", 40, {}, "abc" + ext(ek_home) + "X", "Xabc", 1, 1, 2},
      {"overwrite at the end appends", 40, {}, "ab" + ext(ek_insert) + "c", "abc", 3, 1, 4},
      {"Left stops at 0", 40, {}, "ab" + times(ext(ek_left), 5), "ab", 0, 1, 1},
      {"Right stops at the end", 40, {}, "ab" + ext(ek_left) + times(ext(ek_altR), 4), "ab", 2, 1, 3},
      {"Backspace in the middle", 40, {}, "abcd" + times(ext(ek_altL), 2) + "\b", "acd", 1, 1, 2},
      {"Backspace at the start does nothing", 40, {}, "ab" + ext(ek_home) + "\b", "ab", 0, 1, 1},
      {"Alt+B is Backspace", 40, {}, "abc" + ext(ek_altB), "ab", 2, 1, 3},
      {"Delete after the cursor", 40, {}, "abcd" + ext(ek_home) + ext(ek_delete), "bcd", 0, 1, 1},
      {"Alt+C at the end deletes nothing", 40, {}, "abcd" + ext(ek_altC), "abcd", 4, 1, 5},
      {"Left scrolls the window back", 10, {}, l30 + times(ext(ek_left), 11), l30, 19, 20, 1},
      {"Backspace jumps back half a window", 10, {}, l30 + times(ext(ek_left), 11) + "\b",
       l30.substr(0, 18) + l30.substr(19), 18, 14, 6},
      {"Backspace jumps back to the start", 10, {}, l12 + times(ext(ek_left), 11) + "\b", l12.substr(1), 0, 1, 1},
      {"ignored keys", 40, {}, "ab" + std::string("\x1b\t\x01\x7f\xe4") + ext(59) + ext(73), "ab", 2, 1, 3},
      {"Up shows the newest entry", 40, {"b", "a"}, "xy" + ext(ek_up), "b", 0, 1, 1},
      {"Up twice, Alt+U", 40, {"b", "a"}, "xy" + ext(ek_up) + ext(ek_altU), "a", 0, 1, 1},
      {"Up beyond the oldest stays", 40, {"b", "a"}, times(ext(ek_up), 5), "a", 0, 1, 1},
      {"Up twice, Down twice restores the typed line", 40, {"b", "a"},
       "xyz" + ext(ek_left) + times(ext(ek_up), 2) + ext(ek_down) + ext(ek_altD), "xyz", 2, 1, 3},
      {"Down without browsing gives the saved empty line", 40, {"b"}, "abc" + ext(ek_down), "", 0, 1, 1},
      {"editing a history entry", 40, {"read a"}, ext(ek_up) + ext(ek_end) + "\bb", "read b", 6, 1, 7},
  };
  // Scrolling rows use a 10-wide window. 11 Left keys from 30 leave the cursor at 19 with
  // windowStart 20, and a following Backspace gives cursor 18, windowStart 14 and column 6. With
  // only 12 characters the window goes back to 1.
  for (const auto& c : cases) {
    // Each row gets a new editor, so no state carries over. No row contains Enter, so feed must
    // return false.
    TlineEditor ed(c.width, c.history);
    EXPECT_FALSE(feed(ed, c.keys)) << c.name;
    EXPECT_EQ(ed.buffer(), c.buffer) << c.name;
    EXPECT_EQ(ed.cursor(), c.cursor) << c.name;
    EXPECT_EQ(ed.windowStart(), c.windowStart) << c.name;
    EXPECT_EQ(ed.cursorColumn(), c.column) << c.name;
    // windowStart is one-based, hence the - 1; std::min keeps substr from throwing when the start
    // lies past the end of the buffer.
    EXPECT_EQ(ed.visible(), c.buffer.substr(std::min(c.windowStart - 1, c.buffer.size()), c.width)) << c.name;
  }
}

TEST(LineEditor, WindowShowsCharacters7To45) {
  TlineEditor ed(40, {});
  feed(ed, letters(45));
  EXPECT_EQ(ed.visible(), letters(45).substr(6));
  // When typing reaches the end, only 39 characters show, because the cursor takes column 40 just
  // after them.
  EXPECT_EQ(ed.visible().size(), 39u);
  TlineEditor ed2(40, {});
  feed(ed2, letters(100) + ext(ek_end));
  // After Home then End the window starts at 61 and all 40 columns hold text, unlike typing to the
  // end; the cursor column is then 41.
  EXPECT_EQ(ed2.visible(), letters(100).substr(60));
}

TEST(LineEditor, EnterEndsAndTidies) {
  for (const char* enter : {"\r", "\n"}) {
    TlineEditor ed(40, {});
    // Enter ends the line at once and the keys after it stay unread. The line is tidied to single
    // spaces with no blanks at either end.
    EXPECT_TRUE(feed(ed, std::string("  read \t  a  ") + enter + "ignored"));
    EXPECT_EQ(ed.buffer(), "read a");
  }
}

TEST(PromptHistory, StoringRules) {
  TpromptHistory h;
  // An entry equal to the newest one is not stored again, but a repeat of an older entry is.
  for (const char* l : {"read a", "read a"}) h.add(l, 20);
  EXPECT_EQ(h.snapshot(), TopArrOfAnsiString{"read a"});
  h.clear();
  for (const char* l : {"read a", "read b", "read a"}) h.add(l, 20);
  EXPECT_EQ(h.snapshot(), (TopArrOfAnsiString{"read a", "read b", "read a"}));
  h.clear();
  // With a limit of 2 the oldest entry goes: a, b, c leaves c and b, newest first.
  for (const char* l : {"a", "b", "c"}) h.add(l, 2);
  EXPECT_EQ(h.snapshot(), (TopArrOfAnsiString{"c", "b"}));
  h.clear();
  // A limit of 0 stores nothing, and an empty line is not stored either.
  h.add("a", 0);
  h.add("", 5);
  EXPECT_EQ(h.size(), 0u);
  for (const char* l : {"a", "b", "c", "d"}) h.add(l, 20);
  // cut keeps only the newest n entries.
  h.cut(2);
  EXPECT_EQ(h.snapshot(), (TopArrOfAnsiString{"d", "c"}));
}

class EditLine : public ::testing::Test {
 protected:
  // Each test starts from the same global prompt settings, such as promptMaxHist.
  void SetUp() override { globals_reset(); }
  TpromptHistory history;
};

TEST_F(EditLine, ReadsDecodedTerminalBytes) {
  TScriptTerminal t;
  TterminalScope scope(t);
  // "printline hllo", three times Left, "e", Enter; then Up and Enter.
  t.typeTerminalBytes("printline hllo\x1b[D\x1b[D\x1b[De\r\x1b[A\r");
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "printline hello\r\n");
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "printline hello\r\n");
  // The line recalled with Up and entered again is not stored a second time.
  EXPECT_EQ(history.snapshot(), TopArrOfAnsiString{"printline hello"});
  // Typed characters are written as they come; every other key redraws:
  // back to column 1, clear the line, the window, the cursor.
  const std::string out = cap.text();
  // rfind at 0 checks a prefix. The 14 typed characters are echoed as they come; the first Left
  // then redraws and moves the cursor 13 columns right of column 1.
  EXPECT_EQ(out.rfind("printline hllo\r\x1b[Kprintline hllo\r\x1b[13C", 0), 0u) << out;
  // After e is inserted at cursor 11 the whole line is redrawn and the cursor moved 12 columns in.
  EXPECT_NE(out.find("\r\x1b[Kprintline hello\r\x1b[12C"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(EditLine, HistoryFollowsMaxHist) {
  TScriptTerminal t;
  TterminalScope scope(t);
  promptMaxHist.store(0);
  t.type("a\r");
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(history.size(), 0u);
  // Restored so later tests keep storing history.
  promptMaxHist.store(20);
}

TEST_F(EditLine, LineModeReadsWholeLines) {
  // false gives a terminal not in key mode: con_editLine reads whole lines, tidies them as Enter
  // does and appends CR LF.
  TScriptTerminal t(false);
  TterminalScope scope(t);
  // CR LF counts as a single line end, and "last" without one still comes as a line before the
  // input ends.
  t.type("  x \t y \r\nlast");
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "x y\r\n");
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "last\r\n");
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "");  // the input has ended
}

TEST_F(EditLine, EndOfInputMidLineRunsNothing) {
  TScriptTerminal t;
  TterminalScope scope(t);
  // Input ending before Enter yields an empty line, even though "finish" was typed, and nothing
  // goes into history.
  t.type("finish");
  std::string line = "x";
  OutCapture cap;
  con_editLine(line, 40, history);
  // line is cleared, not left holding its old "x".
  EXPECT_EQ(line, "");
  EXPECT_EQ(history.size(), 0u);
}

struct DecodeCase {
  const char* bytes;
  std::vector<int> keys;
};

TEST(KeyDecoder, TerminalSequencesTable) {
  // Each row pairs input bytes with the decoded keys, an extended key being 0 followed by its scan
  // code. CR LF becomes one 13 while CR CR stays two, ESC before a byte that starts no sequence
  // passes through as 27 plus that byte, and unknown or unfinished sequences give no key.
  const DecodeCase cases[] = {
      {"\x1b[A", {0, 72}},     {"\x1b[B", {0, 80}},     {"\x1b[C", {0, 77}},      {"\x1b[D", {0, 75}},
      {"\x1b[H", {0, 71}},     {"\x1b[F", {0, 79}},     {"\x1bOH", {0, 71}},      {"\x1bOF", {0, 79}},
      {"\x1bOA", {0, 72}},     {"\x1b[1~", {0, 71}},    {"\x1b[7~", {0, 71}},     {"\x1b[4~", {0, 79}},
      {"\x1b[8~", {0, 79}},    {"\x1b[2~", {0, 82}},    {"\x1b[3~", {0, 83}},     {"\x1b[1;5C", {0, 77}},
      {"\x1bOP", {0, 59}},     {"\x1b[15~", {0, 63}},   {"\x7f", {8}},            {"\b", {8}},
      {"\x1bi", {0, 23}},      {"\x1bU", {0, 22}},      {"\x1b" "d", {0, 32}},    {"\x1bl", {0, 38}},
      {"\x1br", {0, 19}},      {"\x1bh", {0, 35}},      {"\x1b" "e", {0, 18}},    {"\x1b" "c", {0, 46}},
      {"\x1b" "b", {0, 48}},   {"\x1b", {27}},          {"\x1b\x1b[A", {27, 0, 72}}, {"\x1b" "1", {27, '1'}},
      {"\r\n", {13}},          {"\n", {10}},            {"a\r\nb", {'a', 13, 'b'}}, {"\r\r", {13, 13}},
      {"\x1b[99~", {}},        {"\x1b[200~x", {'x'}},   {"\x1b[1;2", {}},         {"\xe4", {0xe4}},
  };
  for (const auto& c : cases) {
    TkeyDecoder d;
    for (const char* p = c.bytes; *p; ++p) d.feed(static_cast<unsigned char>(*p));
    // timeout ends whatever sequence is still waiting, so a lone ESC comes out as 27 only after
    // this call.
    d.timeout();
    std::vector<int> keys;
    while (d.hasKey()) keys.push_back(d.takeKey());
    EXPECT_EQ(keys, c.keys) << "bytes: " << testing::PrintToString(std::string(c.bytes));
  }
}

// A lone ESC is held back until the rest of its sequence arrives; midSequence reports that wait.
TEST(KeyDecoder, EscapeWaitsForTheRestOfItsSequence) {
  TkeyDecoder d;
  d.feed(0x1b);
  EXPECT_FALSE(d.hasKey());
  EXPECT_TRUE(d.midSequence());
  d.feed('[');
  d.feed('A');
  EXPECT_FALSE(d.midSequence());
  ASSERT_TRUE(d.hasKey());
  EXPECT_EQ(d.takeKey(), 0);
  EXPECT_EQ(d.takeKey(), 72);
}

class HiddenLine : public ::testing::Test {
 protected:
  TScriptTerminal t;
};

TEST_F(HiddenLine, KeysTable) {
  const struct {
    std::string keys;
    const char* line;
  } cases[] = {
      {"abc\x1b" "de\r", "de"},
      {"ab\bc\r", "abc"},
      {"a" + ext(75) + "b" + ext(83) + "\n", "ab"},
      {"p w\x01\x7f\xe4!\r", "p w!"},
      {"\r", ""},
  };
  // In hidden entry, ESC empties what was typed so far. Backspace, Delete, Left, other controls
  // and bytes such as 0xe4 are ignored rather than edited or stored.
  for (const auto& c : cases) {
    TterminalScope scope(t);
    // The same terminal is reused across rows, and each row appends "tail" after its line end to
    // show where reading stopped.
    t.type(c.keys + "tail");
    std::string line = "stale";
    OutCapture cap;
    EXPECT_TRUE(con_readHiddenLine(line));
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(cap.text(), "");  // no echo, not even a line end
    // Exactly the four bytes of "tail" stay unread, so reading stops at the line end.
    EXPECT_EQ(t.pending(), 4u);
    // Consumes the leftover tail so the next row starts with an empty script.
    t.readLine(line);
  }
}

TEST_F(HiddenLine, EndOfInputAndLineMode) {
  {
    TterminalScope scope(t);
    t.type("abc");
    std::string line;
    // Input ending before a line end gives false.
    EXPECT_FALSE(con_readHiddenLine(line));
  }
  TScriptTerminal lines(false);
  TterminalScope scope(lines);
  // Whole lines follow the key rules too: ESC empties, other controls are ignored.
  lines.type("se cret\nold\x1bne\tw\x7f!\n");
  std::string line;
  OutCapture cap;
  EXPECT_TRUE(con_readHiddenLine(line));
  EXPECT_EQ(line, "se cret");
  EXPECT_TRUE(con_readHiddenLine(line));
  EXPECT_EQ(line, "new!");
  // The input has ended, so there is no third line.
  EXPECT_FALSE(con_readHiddenLine(line));
  EXPECT_EQ(cap.text(), "");
}

TEST_F(HiddenLine, RefusedOffTheConsoleThread) {
  TterminalScope scope(t);
  t.type("secret\r");
  bool ok = true;
  std::string line = "x";
  OutCapture cap;
  // Runs on a thread other than the console's own, so the call is refused before it reads
  // anything.
  std::thread th([&] { ok = con_readHiddenLine(line); });
  th.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(line, "");
  // The refusal is written once to the console output, and line is emptied.
  EXPECT_EQ(cap.text(), "...hidden entry refused: pass phrases are read only at the console\n");
  EXPECT_EQ(t.pending(), 7u);  // nothing was read
}

TEST(KeyDecoder, NulIsNoExtendedKey) {
  // Ctrl+@ sends a NUL: it is ignored, so the next character stays itself.
  const struct {
    std::string bytes;
    std::vector<int> keys;
  } cases[] = {
      {std::string("\0H", 2), {'H'}},
      {std::string("a\0\0b", 4), {'a', 'b'}},
      {std::string("\0\x1b[D", 4), {0, 75}},
      {std::string("\x1b\0", 2), {27}},
  };
  // A NUL after ESC is dropped as well, leaving ESC to be completed as 27 by timeout.
  for (const auto& c : cases) {
    TkeyDecoder d;
    for (char b : c.bytes) d.feed(static_cast<unsigned char>(b));
    d.timeout();
    std::vector<int> keys;
    while (d.hasKey()) keys.push_back(d.takeKey());
    EXPECT_EQ(keys, c.keys) << testing::PrintToString(c.bytes);
  }
}

TEST_F(EditLine, TypedNulLeavesTheNextKeyAlone) {
  TScriptTerminal t;
  TterminalScope scope(t);
  // "K" after a NUL would be the Left key's scan code.
  t.typeTerminalBytes(std::string("ab\0Kc\r", 6));
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "abKc\r\n");
}

TEST_F(EditLine, OutputThatIsNoScreenShowsEachLineOnce) {
  TScriptTerminal t;
  // With output that is not a screen no redraw sequences are sent, and each finished line is
  // written once, as entered, with a newline.
  t.setScreenOutput(false);
  TterminalScope scope(t);
  // x followed by 0x7f (Backspace) removes the x, so the second line is "ok".
  t.typeTerminalBytes("printline hllo\x1b[D\x1b[D\x1b[De\rx\x7fok\r");
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "printline hello\r\n");
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "ok\r\n");
  EXPECT_EQ(cap.text(), "printline hello\nok\n");
}

TEST_F(EditLine, ALineOverTheLimitIsDroppedWholeWithAMessage) {
  // As a piped line is: never run cut, whatever was typed after the limit.
  const std::string dropped = "...input line longer than " + std::to_string(kEditLineMax) + " characters dropped\n";
  struct Case {
    const char* what;
    std::string keys;
    size_t kept;  // length of the line that runs, 0: dropped
  } cases[] = {
      {"at the limit", std::string(kEditLineMax, 'x') + "\r", kEditLineMax},
      {"one over", std::string(kEditLineMax + 1, 'x') + "\r", 0},
      {"over, then shortened", std::string(kEditLineMax + 5, 'x') + "\b\b\b\b\b\b\b\r", 0},
  };
  // The third row shows that going back under the limit does not save the line: kEditLineMax + 5
  // characters minus 7 Backspaces is kEditLineMax - 2, yet the line is still dropped.
  for (const auto& c : cases) {
    TScriptTerminal t;
    t.setScreenOutput(false);  // no redraw for each of a million keys
    TterminalScope scope(t);
    t.type(c.keys + "printline next\r");
    std::string line;
    OutCapture cap;
    con_editLine(line, 40, history);
    // A kept line comes back with CR LF added, hence + 2; a dropped one comes back empty.
    EXPECT_EQ(line.size(), c.kept ? c.kept + 2 : 0u) << c.what;
    const std::string said = cap.text();
    EXPECT_EQ(said.find(dropped) != std::string::npos, c.kept == 0) << c.what;
    // The next line is a line of its own.
    con_editLine(line, 40, history);
    EXPECT_EQ(line, "printline next\r\n") << c.what;
    EXPECT_EQ(history.snapshot().front(), "printline next") << c.what;
    // History then holds the kept long line and the next line, or only the next line when the long
    // one was dropped.
    EXPECT_EQ(history.size(), c.kept ? 2u : 1u) << c.what;
    history.clear();
  }
}

TEST_F(EditLine, KeysThatAddAtTheEndWriteJustTheirCharacter) {
  // The screen ends as a whole redraw leaves it, and a log of the console
  // holds the typed text as typed; any other key redraws the line.
  TScriptTerminal t;
  TterminalScope scope(t);
  t.typeTerminalBytes("read x\x1b[Dy\r");
  std::string line;
  OutCapture cap;
  con_editLine(line, 40, history);
  EXPECT_EQ(line, "read yx\r\n");
  // "read x" is echoed plainly. Left redraws with the cursor 5 columns in, inserting y mid-line
  // redraws with the cursor 6 columns in, and Enter writes just the newline.
  EXPECT_EQ(cap.text(), "read x\r\x1b[Kread x\r\x1b[5C\r\x1b[Kread yx\r\x1b[6C\n");
}

// Standard input replaced by a real pipe for the lifetime of the object.
class PipedStdin {
 public:
  PipedStdin() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // The real standard input is kept in saved_ so the destructor can put it back.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    writeEnd_ = p[1];
  }
  ~PipedStdin() {
    // The writer thread has to finish before stdin is restored, since it may still be writing.
    if (writer_.joinable()) writer_.join();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // Writes the chunks from a thread, then closes the pipe: the input ends.
  void send(std::vector<std::string> chunks) {
    // Writing runs on its own thread because a pipe holds only a bounded amount, and writing many
    // MiB here would block before the reader starts.
    writer_ = std::thread([this, chunks = std::move(chunks)] {
      for (const std::string& c : chunks)
        for (size_t off = 0; off < c.size();) {
          ssize_t w = ::write(writeEnd_, c.data() + off, c.size() - off);
          // A failed or zero-byte write gives up the rest of that chunk.
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      ::close(writeEnd_);
    });
  }

 private:
  int saved_ = -1, writeEnd_ = -1;
  std::thread writer_;
};

// Returns VmHWM, the process's peak resident size in kB, read from /proc/self/status, or -1 when
// no such field is found.
long peakResidentKb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    long v;
    if (key == "VmHWM:" && f >> v) return v;
  }
  return -1;
}

TEST(PipedInput, OverLongLinesAreDroppedWhole) {
  PipedStdin in;
  const std::string dropped = "...input line longer than " + std::to_string(kEditLineMax) + " characters dropped\n";
  // A stream without a line end fills no memory: 64 MiB pass through.
  std::vector<std::string> chunks{"first\r\n", std::string(3 * kEditLineMax, 'x') + "\nafter\n",
                                  std::string(kEditLineMax, 'y') + "\n"};
  // 64 chunks of 1 MiB with no line end between them.
  for (int i = 0; i < 64; ++i) chunks.push_back(std::string(size_t(1) << 20, 'w'));
  chunks.push_back("\nlast\n" + std::string(kEditLineMax + 1, 'z'));
  const long before = peakResidentKb();
  in.send(std::move(chunks));
  TRealTerminal term;
  ASSERT_FALSE(term.keyMode());
  OutCapture cap;
  std::vector<std::string> lines;
  std::string line;
  while (term.readLine(line)) lines.push_back(line.size() > 16 ? line.substr(0, 1) + std::to_string(line.size()) : line);
  // Lines over 16 characters are shown as their first letter and length. The 3 * kEditLineMax x
  // line and the 64 MiB w line are dropped, and the y line of exactly kEditLineMax is kept. The
  // final z line, one character over and without a line end, is dropped too, which makes three
  // messages.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "after", "y" + std::to_string(kEditLineMax), "last"}));
  EXPECT_EQ(cap.text(), dropped + dropped + dropped);
  // The peak may rise by less than 32 MiB while 64 MiB pass through, so dropped input cannot have
  // been held whole.
  EXPECT_LT(peakResidentKb() - before, 32 * 1024) << "kB more at the peak";
}

}  // namespace

namespace {

TEST(PipedInput, LinesCutAcrossReadsComeWholeAndWaitingOnesAreSeenAtOnce) {
  PipedStdin in;
  // Many lines, cut at every kind of place: inside a line, between CR and
  // LF, right after a line end; the last one has no line end.
  std::string all;
  // Every third line (i % 3 == 0) ends in CR LF, the others in LF alone.
  for (int i = 0; i < 20000; ++i) all += "write b." + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  all += "tail";
  std::vector<std::string> chunks;
  // Chunk sizes follow step = step * 7 % 4099 + 1, giving 1, 8, 57, 400, 2801, 3212, and so on, so
  // the cuts fall at scattered offsets.
  for (size_t off = 0, step = 1; off < all.size(); off += step, step = step * 7 % 4099 + 1)
    chunks.push_back(all.substr(off, step));
  in.send(std::move(chunks));
  TRealTerminal term;
  ASSERT_FALSE(term.keyMode());
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    // A line that is there is reported without waiting out the time-out.
    if (!term.waitKey(1000)) {
      // waitKey returns false both on a time-out and at the end of the input; only inputEnded
      // tells the two apart.
      if (term.inputEnded()) break;
      continue;
    }
    ASSERT_TRUE(term.readLine(line));
    lines.push_back(line);
  }
  // 20000 numbered lines plus the tail that has no line end.
  ASSERT_EQ(lines.size(), 20001u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)], "write b." + std::to_string(i));
  EXPECT_EQ(lines.back(), "tail");
  EXPECT_FALSE(term.readLine(line));
  // Once the input has ended, waiting idles instead of returning at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(term.waitKey(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

}  // namespace
