/*
 * Keeps the shared command history and edits one command line at the console. TpromptHistory is a
 * mutex-guarded list with the newest entry first. con_editLine gives a TlineEditor a snapshot of
 * it for each line, so browsing never sees another thread's additions, and adds the finished line
 * back afterwards. The editor holds the buffer, a 0-based cursor and a 1-based window start over a
 * width of columns. After each key, con_editLine either writes the one appended character or
 * redraws the visible window.
 */
#include "console/line_editor.h"

#include "common/console_io.h"
#include "common/globals.h"
#include "common/output.h"

TpromptHistory promptHistory;

TopArrOfAnsiString TpromptHistory::snapshot() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_;
}

// Empty lines and a maxHist of 0 or less add nothing. Only a repeat of the newest entry is
// skipped; older duplicates stay. The list is trimmed to the newest maxHist.
void TpromptHistory::add(const std::string& line, int maxHist) {
  std::lock_guard<std::mutex> g(m_);
  if (line.empty() || maxHist <= 0) return;
  if (!entries_.empty() && entries_.front() == line) return;
  entries_.insert(entries_.begin(), line);
  if (entries_.size() > static_cast<size_t>(maxHist)) entries_.resize(static_cast<size_t>(maxHist));
}

void TpromptHistory::cut(size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (entries_.size() > n) entries_.resize(n);
}

size_t TpromptHistory::size() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

void TpromptHistory::clear() {
  std::lock_guard<std::mutex> g(m_);
  entries_.clear();
}

// A width of 0 or less becomes 1, so the window always shows at least one character.
TlineEditor::TlineEditor(int width, TopArrOfAnsiString history)
    : w_(width > 0 ? static_cast<size_t>(width) : 1), hist_(std::move(history)) {}

// ws_ is 1-based. For example, buffer "abcdef" with width 3 and ws_ 3 shows "cde".
std::string TlineEditor::visible() const {
  if (ws_ > buf_.size()) return "";
  return buf_.substr(ws_ - 1, w_);
}

// histPos_ 0 is the line being typed, which the first step back saves. Position k shows
// hist_[k-1], with the cursor at its start.
void TlineEditor::older() {
  if (histPos_ >= hist_.size()) return;
  if (histPos_ == 0) {
    savedBuf_ = buf_;
    savedCur_ = cur_;
    savedWs_ = ws_;
  }
  ++histPos_;
  buf_ = hist_[histPos_ - 1];
  cur_ = 0;
  ws_ = 1;
}

void TlineEditor::newer() {
  if (histPos_ > 0) --histPos_;
  if (histPos_ > 0) {
    buf_ = hist_[histPos_ - 1];
    cur_ = 0;
    ws_ = 1;
  } else {
    // Back at position 0, the saved line returns with its cursor and window.
    buf_ = savedBuf_;
    cur_ = savedCur_;
    ws_ = savedWs_;
  }
}

void TlineEditor::left() {
  if (cur_ > 0) --cur_;
  // Keeps the cursor's position cur_+1 inside the window.
  if (cur_ + 1 < ws_) ws_ = cur_ + 1;
}

void TlineEditor::scrollAfterAdvance() {
  // Scrolls one step once the cursor passes the window's end. For example, width 10, ws_ 1 and
  // cur_ 10 give ws_ 2.
  if (ws_ + w_ - 1 < cur_ + 1) ++ws_;
}

void TlineEditor::right() {
  if (cur_ < buf_.size()) ++cur_;
  scrollAfterAdvance();
}

void TlineEditor::home() {
  cur_ = 0;
  if (ws_ > 1) ws_ = 1;
}

void TlineEditor::end() {
  cur_ = buf_.size();
  // For example, 25 characters in width 10 give ws_ 16.
  ws_ = cur_ < w_ ? 1 : cur_ - w_ + 1;
}

void TlineEditor::del() {
  if (cur_ < buf_.size()) buf_.erase(cur_, 1);
}

void TlineEditor::backspace() {
  if (cur_ > 0) {
    buf_.erase(cur_ - 1, 1);
    --cur_;
  }
  // A cursor that left the window on the left is recentred half a width back. For example, width
  // 10 and cur_ 20 give ws_ 16.
  if (cur_ + 1 < ws_) {
    size_t half = w_ / 2;
    ws_ = cur_ > half ? cur_ + 1 - half : 1;
  }
}

void TlineEditor::printable(char c) {
  // A full buffer drops the character and marks the line, and con_editLine then discards the whole
  // line with a report.
  if (buf_.size() >= kEditLineMax) {
    overLong_ = true;
    return;
  }
  if (cur_ >= buf_.size())
    buf_.push_back(c);
  else if (insert_)
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(cur_), c);
  else
    buf_[cur_] = c;
  ++cur_;
  scrollAfterAdvance();
}

bool TlineEditor::key(int code, bool extended) {
  if (!extended) {
    // Enter tidies the spaces and ends the edit. Every other key returns false.
    if (code == 13 || code == 10) {
      std::string tidy;
      str_normalizeSpaces(tidy, buf_);
      buf_.swap(tidy);
      return true;
    }
    if (code == 8)
      backspace();
    else if (code >= 32 && code <= 126)
      printable(static_cast<char>(code));
    return false;
  }
  switch (code) {
    case ek_insert: case ek_altI: insert_ = !insert_; break;
    case ek_up: case ek_altU: older(); break;
    case ek_down: case ek_altD: newer(); break;
    case ek_left: case ek_altL: left(); break;
    case ek_right: case ek_altR: right(); break;
    case ek_home: case ek_altH: home(); break;
    case ek_end: case ek_altE: end(); break;
    case ek_delete: case ek_altC: del(); break;
    case ek_altB: backspace(); break;
    default: break;
  }
  return false;
}

void con_reportOverLongLine() {
  out_line("...input line longer than " + std::to_string(kEditLineMax) + " characters dropped");
}

void con_editLine(std::string& line, int width, TpromptHistory& history) {
  line.clear();
  TTerminal& t = term_current();
  std::string text;
  if (!t.keyMode()) {
    // In line mode, ended input leaves line empty.
    if (!t.readLine(text)) return;
    str_normalizeSpaces(text, text);
  } else {
    TlineEditor ed(width, history.snapshot());
    for (;;) {
      int k = t.readKey();
      bool ext = false;
      // A 0 announces an extended key whose code follows.
      if (k == 0) {
        k = t.readKey();
        ext = true;
      }
      if (k < 0) return;  // the terminal has gone: nothing to run
      // The state before the key tells afterwards whether a plain append happened.
      const size_t len0 = ed.buffer().size(), cur0 = ed.cursor(), ws0 = ed.windowStart();
      if (ed.key(k, ext)) break;
      if (!t.screenOutput()) continue;
      // A character added at the end, the window unmoved: writing it leaves
      // the screen as the whole redraw would, and a log of the console
      // (under a service) shows the typed text as it is.
      if (!ext && cur0 == len0 && ed.buffer().size() == len0 + 1 && ed.cursor() == cur0 + 1 &&
          ed.windowStart() == ws0) {
        out_raw(ed.buffer().substr(len0));
        continue;
      }
      t.moveToColumn(1);
      t.clearToEol();
      out_raw(ed.visible());
      t.moveToColumn(ed.cursorColumn());
    }
    if (ed.overLong()) {
      out_raw("\n");
      con_reportOverLongLine();
      return;
    }
    text = ed.buffer();
    // Output that is no screen (a log through tee) shows the line once.
    if (!t.screenOutput()) out_raw(text);
  }
  // The history gets the line without a line end, and the caller gets it with "\r\n".
  history.add(text, promptMaxHist.load());
  line = text + "\r\n";
  out_raw("\n");
}
