/*
 * Holds the catalogue behind INFO, INFOPAGE and MAN. On first use, the embedded text files are
 * split into a help map and an info map, both keyed by file name; fileOfTitle turns a title into
 * that file name. Information pages are found by matching an upper-cased name against kInfoPages'
 * keys in table order, either exactly or as a prefix. Help texts are found directly from their
 * title. A lookup that finds nothing returns one shared empty string by reference, and the default
 * lists give the names reported when INFOPAGE or MAN gets none.
 */
#include <map>

#include "common/text.h"
#include "pages/page_texts.h"
#include "pages/pages.h"
#include "pages/pages_internal.h"

namespace {

// The information pages in lookup order: specific prefix keys stand before
// the general ones they begin with, so the first match is the right page.
const std::vector<TinfoPage> kInfoPages = {
    {"INTRO", false, {"INTRO"}},
    {"INSTALL", false, {"INSTALL"}},
    {"EVAL", false, {"EVAL"}},
    {"PUT/PUTVAL", false, {"PUT", "PUTVAL"}},
    {"SHELL", false, {"SHELL"}},
    {"COM", false, {"COM"}},
    {"COM:WEQUDP", false, {"COM:WEQUDP"}},
    {"COM:WEQ232", false, {"COM:WEQ232"}},
    {"COM:NUV232", false, {"COM:NUV232"}},
    {"COM:NUVUSB", false, {"COM:NUVUSB"}},
    {"COM:NUVUDP", false, {"COM:NUVUDP"}},
    {"COM:WEQ:CMD", false, {"COM:WEQ:CMD"}},
    {"COM:NUV:CMD", false, {"COM:NUV:CMD"}},
    {"COM:NUV:QS-IO1", false, {"COM:NUV:QS-IO1"}},
    {"COM:NUV:CMD:QS-IO1", false, {"COM:NUV:CMD:QS-IO1"}},
    {"COM:NUV:CMD:SET_CRC", true, {"COM:NUV:CMD:SET_CRC"}},
    {"COM:NUV:CMD:SETNUVNODE", true, {"COM:NUV:CMD:SETNUVNODE"}},
    {"COM:NUV:CMD:SETNUVSPEED", true, {"COM:NUV:CMD:SETNUVSPEED"}},
    {"COM:NUV:CMD:BLINK", true, {"COM:NUV:CMD:BLINK"}},
    {"COM:NUV:CMD:PUTNUVDATA", true, {"COM:NUV:CMD:PUTNUVDATA"}},
    {"COM:NUV:CMD:PUTNUVERRORS", true, {"COM:NUV:CMD:PUTNUVERRORS"}},
    {"COM:NUV:CMD:CLEARNUVERRORS", true, {"COM:NUV:CMD:CLEARNUVERRORS"}},
    {"COM:NUV:CMD:PUT_PWM", true, {"COM:NUV:CMD:PUT_PWM"}},
    {"COM:NUV:CMD:SET_PWM", true, {"COM:NUV:CMD:SET_PWM"}},
    {"COM:NUV:CMD:SET", true, {"COM:NUV:CMD:SET"}},
    {"COM:NUV:CMD:RESET", true, {"COM:NUV:CMD:RESET"}},
    {"COM:NUV:CMD:SYNC", true, {"COM:NUV:CMD:SYNC"}},
    {"COM:NUV:CMD:PUT_INFO", true, {"COM:NUV:CMD:PUT_INFO"}},
    {"COM:NUV:CMD:PUT_SW", true, {"COM:NUV:CMD:PUT_SW"}},
    {"COM:NUV:CMD:PUT_ADMPWD/IO1PWD/IO2PWD/IO3PWD", true, {"COM:NUV:CMD:PUT_ADMPWD", "COM:NUV:CMD:PUT_IO1PWD", "COM:NUV:CMD:PUT_IO2PWD", "COM:NUV:CMD:PUT_IO3PWD"}},
    {"COM:NUV:CMD:PUT_IO", true, {"COM:NUV:CMD:PUT_IO"}},
    {"COM:NUV:CMD:PUT_WATCH1PRT/WATCH2PRT/WATCHCORR", true, {"COM:NUV:CMD:PUT_WATCH1PRT", "COM:NUV:CMD:PUT_WATCH2PRT", "COM:NUV:CMD:PUT_WATCHCORR"}},
    {"COM:NUV:CMD:PUT_WATCH", true, {"COM:NUV:CMD:PUT_WATCH"}},
    {"COM:NUV:CMD:PUT_CONFMODE", true, {"COM:NUV:CMD:PUT_CONFMODE"}},
    {"COM:NUV:CMD:ENTERCONFMODE", true, {"COM:NUV:CMD:ENTERCONFMODE"}},
    {"COM:NUV:CMD:EXITCONFMODE", true, {"COM:NUV:CMD:EXITCONFMODE"}},
    {"COM:NUV:CMD:PUT_NODE", true, {"COM:NUV:CMD:PUT_NODE"}},
    {"COM:NUV:CMD:PUT_COMENABLE", true, {"COM:NUV:CMD:PUT_COMENABLE"}},
    {"COM:NUV:COMENABLE", true, {"COM:NUV:COMENABLE"}},
    {"COM:NUV:CMD:WRITE_ADMPWD/IO1PWD/IO2PWD/IO3PWD", true, {"COM:NUV:CMD:WRITE_ADMPWD", "COM:NUV:CMD:WRITE_IO1PWD", "COM:NUV:CMD:WRITE_IO2PWD", "COM:NUV:CMD:WRITE_IO3PWD"}},
    {"COM:NUV:CMD:WRITE_NODE", true, {"COM:NUV:CMD:WRITE_NODE"}},
    {"COM:NUV:CMD:WRITE_COMENABLE", true, {"COM:NUV:CMD:WRITE_COMENABLE"}},
    {"COM:NUV:CMD:PUT_OUTMAP", true, {"COM:NUV:CMD:PUT_OUTMAP"}},
    {"COM:NUV:CMD:PUT_OUT1PLSPRT/OUT2PLSPRT/OUT3PLSPRT", true, {"COM:NUV:CMD:PUT_OUT1PLSPRT", "COM:NUV:CMD:PUT_OUT2PLSPRT", "COM:NUV:CMD:PUT_OUT3PLSPRT"}},
    {"COM:NUV:CMD:PUT_OUTLOCK/OUT1LOCKPRT/OUT2LOCKPRT/OUT3LOCKPRT", true, {"COM:NUV:CMD:PUT_OUTLOCK", "COM:NUV:CMD:PUT_OUT1LOCKPRT", "COM:NUV:CMD:PUT_OUT2LOCKPRT", "COM:NUV:CMD:PUT_OUT3LOCKPRT"}},
    {"COM:NUV:CMD:PUT_OUT3LNKPRT", true, {"COM:NUV:CMD:PUT_OUT3LNKPRT"}},
    {"COM:NUV:CMD:WRITE_OUTMAP", true, {"COM:NUV:CMD:WRITE_OUTMAP"}},
    {"COM:NUV:CMD:WRITE_OUT1PLSPRT/OUT2PLSPRT/OUT3PLSPRT", true, {"COM:NUV:CMD:WRITE_OUT1PLSPRT", "COM:NUV:CMD:WRITE_OUT2PLSPRT", "COM:NUV:CMD:WRITE_OUT3PLSPRT"}},
    {"COM:NUV:CMD:WRITE_OUTLOCK", true, {"COM:NUV:CMD:WRITE_OUTLOCK"}},
    {"COM:NUV:CMD:WRITE_OUT1LOCKPRT/OUT2LOCKPRT/OUT3LOCKPRT", true, {"COM:NUV:CMD:WRITE_OUT1LOCKPRT", "COM:NUV:CMD:WRITE_OUT2LOCKPRT", "COM:NUV:CMD:WRITE_OUT3LOCKPRT"}},
    {"COM:NUV:CMD:WRITE_OUT3LNKPRT", true, {"COM:NUV:CMD:WRITE_OUT3LNKPRT"}},
    {"COM:NUV:CMD:PUT_INPTIMERS", true, {"COM:NUV:CMD:PUT_INPTIMERS"}},
    {"COM:NUV:CMD:PUT_CMDTIMERS", true, {"COM:NUV:CMD:PUT_CMDTIMERS"}},
    {"COM:NUV:CMD:PUT_CMD14/CMD58", true, {"COM:NUV:CMD:PUT_CMD14", "COM:NUV:CMD:PUT_CMD58"}},
    {"COM:NUV:CMD:WRITE_INPTIMERS", true, {"COM:NUV:CMD:WRITE_INPTIMERS"}},
    {"COM:NUV:CMD:WRITE_CMDTIMERS", true, {"COM:NUV:CMD:WRITE_CMDTIMERS"}},
    {"COM:NUV:CMD:WRITE_WATCH1PRT/WATCH2PRT/WATCHCORR", true, {"COM:NUV:CMD:WRITE_WATCH1PRT", "COM:NUV:CMD:WRITE_WATCH2PRT", "COM:NUV:CMD:WRITE_WATCHCORR"}},
    {"COM:NUV:CMD:WRITE_CMD14/CMD58", true, {"COM:NUV:CMD:WRITE_CMD14", "COM:NUV:CMD:WRITE_CMD58"}},
    {"COM:NUV:CMD:WRITE", true, {"COM:NUV:CMD:WRITE"}},
    {"COM:FILE", false, {"COM:FILE"}},
    {"COM:RS232", false, {"COM:RS232"}},
    {"COM:UDP", false, {"COM:UDP"}},
    {"COM:EMAIL/COM:SMTP/COM:IMAP/COM:POP3", false, {"COM:EMAIL", "COM:SMTP", "COM:IMAP", "COM:POP3"}},
    {"COM:AT232", false, {"COM:AT232"}},
    {"COM:ATSMS", false, {"COM:ATSMS"}},
    {"DIM_DATA_TYPE", false, {"DIM_DATA_TYPE"}},
    {"DATA_DIM_ADDRESS", false, {"DATA_DIM_ADDRESS"}},
    {"NUV_DIM_ADDRESS", false, {"NUV_DIM_ADDRESS"}},
    {"CMD/COMMAND/COMMANDS", false, {"CMD", "COMMAND", "COMMANDS"}},
};

// The help texts by title; the text file is named after the title's first part.
const std::vector<std::string> kHelpTitles = {
    "commands",  "FLAG",     "FINISH/END/QUIT/EXIT", "CLRS",     "FPCHEAPSTS",       "HEAPSTS",
    "LOADSUB",   "LOADSYM",  "PROMPT",               "INFO",     "INFOPAGE",         "MACRO",
    "PRINTLINE", "PROC",     "PROCTEST",             "REPORT",   "EVAL",             "DIMNEW/NEWDIM",
    "DIMDEL/DELDIM", "DIMDELALL/DELALLDIM", "DIMREAD/READ", "DIMWRITE/WRITE", "PUTVAL/PUT", "DIMOP",
    "CMP",       "DIMCOM",   "DIMLOG",               "DIMSEND/SEND/SND", "DIMRECEIVE/REC", "IF",
    "DIMSTAT",   "EMPTYQ",   "OS",                   "DIMEXE/EXE", "TESTCRYP",       "NUVCONFR",
    "NUVCONFW",  "NUVUPDATE", "MAN",                 "DIMSWAP",
};

// INFOPAGE's names when none are given. These are keys, not titles, so a page with several keys
// (such as PUT and PUTVAL) is listed under each. The report then skips a later key whose page
// title it has already shown.
const std::vector<std::string> kDefaultInfoList = {
"INTRO",
"INSTALL",
"EVAL",
"PUT",
"PUTVAL",
"SHELL",
"DIM_DATA_TYPE",
"DATA_DIM_ADDRESS",
"NUV_DIM_ADDRESS",
"CMD",
"COMMAND",
"COMMANDS",
"COM",
"COM:FILE",
"COM:EMAIL",
"COM:SMTP",
"COM:IMAP",
"COM:POP3",
"COM:UDP",
"COM:AT232",
"COM:ATSMS",
"COM:NUV232",
"COM:NUVUDP",
"COM:NUV:COMENABLE",
"COM:NUV:CMD",
"COM:NUV:QS-IO1",
"COM:NUV:CMD:QS-IO1",
"COM:NUV:CMD:SETNUVNODE",
"COM:NUV:CMD:SETNUVSPEED",
"COM:NUV:CMD:BLINK",
"COM:NUV:CMD:PUTNUVDATA",
"COM:NUV:CMD:PUTNUVERRORS",
"COM:NUV:CMD:CLEARNUVERRORS",
"COM:NUV:CMD:PUT_CONFMODE",
"COM:NUV:CMD:ENTERCONFMODE",
"COM:NUV:CMD:EXITCONFMODE",
"COM:NUV:CMD:SET_CRC",
"COM:NUV:CMD:SET",
"COM:NUV:CMD:RESET",
"COM:NUV:CMD:WRITE",
"COM:NUV:CMD:PUT_INFO",
"COM:NUV:CMD:PUT_SW",
"COM:NUV:CMD:PUT_IO",
"COM:NUV:CMD:PUT_WATCH",
"COM:NUV:CMD:SYNC",
"COM:NUV:CMD:PUT_NODE",
"COM:NUV:CMD:WRITE_NODE",
"COM:NUV:CMD:PUT_COMENABLE",
"COM:NUV:CMD:WRITE_COMENABLE",
"COM:NUV:CMD:PUT_ADMPWD",
"COM:NUV:CMD:PUT_IO1PWD",
"COM:NUV:CMD:PUT_IO2PWD",
"COM:NUV:CMD:PUT_IO3PWD",
"COM:NUV:CMD:WRITE_ADMPWD",
"COM:NUV:CMD:WRITE_IO1PWD",
"COM:NUV:CMD:WRITE_IO2PWD",
"COM:NUV:CMD:WRITE_IO3PWD",
"COM:NUV:CMD:PUT_OUT1PLSPRT",
"COM:NUV:CMD:PUT_OUT2PLSPRT",
"COM:NUV:CMD:PUT_OUT3PLSPRT",
"COM:NUV:CMD:PUT_PWM",
"COM:NUV:CMD:SET_PWM",
"COM:NUV:CMD:WRITE_OUT1PLSPRT",
"COM:NUV:CMD:WRITE_OUT2PLSPRT",
"COM:NUV:CMD:WRITE_OUT3PLSPRT",
"COM:NUV:CMD:PUT_OUT1LOCKPRT",
"COM:NUV:CMD:PUT_OUT2LOCKPRT",
"COM:NUV:CMD:PUT_OUT3LOCKPRT",
"COM:NUV:CMD:WRITE_OUT1LOCKPRT",
"COM:NUV:CMD:WRITE_OUT2LOCKPRT",
"COM:NUV:CMD:WRITE_OUT3LOCKPRT",
"COM:NUV:CMD:PUT_OUTLOCK",
"COM:NUV:CMD:WRITE_OUTLOCK",
"COM:NUV:CMD:PUT_OUT3LNKPRT",
"COM:NUV:CMD:WRITE_OUT3LNKPRT",
"COM:NUV:CMD:PUT_OUTMAP",
"COM:NUV:CMD:WRITE_OUTMAP",
"COM:NUV:CMD:PUT_WATCH1PRT",
"COM:NUV:CMD:PUT_WATCH2PRT",
"COM:NUV:CMD:WRITE_WATCH1PRT",
"COM:NUV:CMD:WRITE_WATCH2PRT",
"COM:NUV:CMD:PUT_WATCHCORR",
"COM:NUV:CMD:WRITE_WATCHCORR",
"COM:NUV:CMD:PUT_INPTIMERS",
"COM:NUV:CMD:WRITE_INPTIMERS",
"COM:NUV:CMD:PUT_CMDTIMERS",
"COM:NUV:CMD:WRITE_CMDTIMERS",
"COM:NUV:CMD:PUT_CMD14",
"COM:NUV:CMD:PUT_CMD58",
"COM:NUV:CMD:WRITE_CMD14",
"COM:NUV:CMD:WRITE_CMD58",
"COM:WEQ232",
"COM:WEQUDP",
"COM:WEQ:CMD"};

// MAN's names when none are given. All aliases of a command are listed, and each is looked up on
// its own; the report drops a name it has already shown as part of an earlier help title.
const std::vector<std::string> kDefaultManList = {
"END", "QUIT", "EXIT", "FINISH", "INFO", "INFOPAGE", "MAN", "CLRS", "PRINTLINE", "HEAPSTS", "FPCHEAPSTS", "FLAG", "LOADSYM", "LOADSUB", "PROMPT", "MACRO", "PROC", "DIMNEW", "NEWDIM", "DIMDEL", "DELDIM", "DIMDELALL", "DELALLDIM", "DIMOP", "STAT", "DIMSTAT", "EMPTYQ", "READ", "DIMREAD", "WRITE", "DIMWRITE", "EVAL", "PUT", "PUTVAL", "CMP", "IF", "COM", "SEND", "SND", "DIMSEND", "OS", "EXE", "DIMEXE", "TESTCRYP", "NUVCONFR", "NUVCONFW", "NUVUPDATE", "PROCTEST", "PLT", "TPL", "LOG", "NUVUPD", "REPORT", "REP", "SWAP", "DIMSWAP"};

// "\n" + the file's bytes without its last line end.
std::string textOf(const TembeddedText& t) {
  // Copies exactly size bytes, so the data need not end in a zero byte.
  std::string s(t.data, t.size);
  // Only one trailing line end is removed: "A\nB\n" becomes "\nA\nB", while "A\n\n" keeps one and
  // becomes "\nA\n".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  // The leading line end lets the report append the text straight after its "[name]" head.
  return "\n" + s;
}

std::string fileOfTitle(const std::string& title) {
  // Takes everything up to the first "/" (the whole title when there is none, since npos makes
  // substr take all) and turns each ":" into "_". So "COM:NUV:CMD:PUT_ADMPWD/IO1PWD/IO2PWD/IO3PWD"
  // gives "COM_NUV_CMD_PUT_ADMPWD", and "FINISH/END/QUIT/EXIT" gives "FINISH".
  std::string f = title.substr(0, title.find('/'));
  for (char& c : f)
    if (c == ':') c = '_';
  return f;
}

// Both maps are filled from kEmbeddedTexts in one pass. Only the group "help" goes to help; any
// other group goes to info.
struct Texts {
  std::map<std::string, std::string> help;  // by file name
  std::map<std::string, std::string> info;
  Texts() {
    for (size_t i = 0; i < kEmbeddedTextCount; ++i) {
      // A later entry with the same name in the same map replaces the earlier one, because
      // operator[] assignment overwrites.
      const auto& t = kEmbeddedTexts[i];
      (std::string(t.group) == "help" ? help : info)[t.name] = textOf(t);
    }
  }
};

const Texts& texts() {
  // Built on the first lookup rather than at start-up. The language guarantees this first
  // construction happens once, even if two threads ask at the same time.
  static const Texts t;
  return t;
}

// Returned by reference from every lookup that finds nothing, so it must outlive all callers, as a
// namespace-scope object does.
const std::string kNone;

}  // namespace

const std::vector<TinfoPage>& info_pages() { return kInfoPages; }

const std::string& info_textOfPage(const TinfoPage& page) {
  const auto& m = texts().info;
  // The file is named after the page's title, not the key that matched: "PUTVAL" finds the
  // PUT/PUTVAL page and reads the PUT file.
  auto it = m.find(fileOfTitle(page.title));
  return it == m.end() ? kNone : it->second;
}

void info_pageText(std::string& text, const std::string& pageName) {
  // Cleared first so that an empty name, a name no key fits, or a matched page whose file is
  // absent all leave text empty. INFO treats an empty text as an unknown word.
  text.clear();
  std::string name = str_upper(pageName);
  if (name.empty()) return;
  // Pages are tried in table order and the first fitting key wins, so longer prefix keys stand
  // before the shorter ones they begin with. For example, "COM:NUV:CMD:SETNUVNODE" passes SET_CRC,
  // fits SETNUVNODE and never reaches SET.
  for (const auto& p : kInfoPages)
    for (const char* key : p.keys) {
      std::string_view k(key);
      // A prefix key fits any name that starts with it; substr clamps to the name's length, so a
      // name shorter than the key never fits. Other keys need the whole name: "COM:NUV:CMDX" finds
      // no page, since COM:NUV:CMD is exact.
      bool hit = p.prefix ? std::string_view(name).substr(0, k.size()) == k : name == k;
      if (hit) {
        text = info_textOfPage(p);
        return;
      }
    }
}

// Value-returning form of the overload above.
std::string info_pageText(const std::string& pageName) {
  std::string t;
  info_pageText(t, pageName);
  return t;
}

const std::vector<std::string>& pages_helpTitles() { return kHelpTitles; }

const std::string& pages_helpText(const std::string& title) {
  const auto& m = texts().help;
  // The lookup uses the title's file name, so any title sharing the part before "/" finds the same
  // text: "DIMSEND/SEND/SND" and "DIMSEND" both give the DIMSEND file.
  auto it = m.find(fileOfTitle(title));
  return it == m.end() ? kNone : it->second;
}

const std::vector<std::string>& pages_defaultInfoList() { return kDefaultInfoList; }
const std::vector<std::string>& pages_defaultManList() { return kDefaultManList; }
