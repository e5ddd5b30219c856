// Data logs: the compiled pattern sets, the two filters and the record text.
// The filters are pure functions of a pattern set, the line (and on the
// receive side its hex text) and a time stamp; the thread hooks add the
// filter conditions, password masking, the bound on pending records and the
// hand-over to the background process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "dim/dim_store.h"
#include "process/process.h"

// One regular expression compiled once (PCRE2, JIT where available).
class TlogRegex {
 public:
  // Throws nothing; ok() tells whether the pattern compiled.
  explicit TlogRegex(const std::string& pattern);
  ~TlogRegex();
  TlogRegex(const TlogRegex&) = delete;
  TlogRegex& operator=(const TlogRegex&) = delete;
  bool ok() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }
  // 1: found, 0: not found, -1: the match or depth limit ended the search.
  int search(const std::string& subject) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
  bool jit_ = false;
  std::string error_;
};

// Pattern set of one log, immutable once built.
struct TrxtxLogCompiled {
  bool useRegex = false;
  bool hasFile = false;                // fileName not empty
  bool pairsOk = true;                 // as many byte patterns as positions
  TopArrOfAnsiString patterns;         // text patterns as given
  TopArrOfAnsiString upPatterns;       // upper-cased (plain mode)
  TopArrOfAnsiString tags;             // "<PATTERN>"
  TopArrOfAnsiString hexPatterns;
  TopArrOfAnsiString upHexPatterns;
  std::vector<int32_t> hexPos;
  TopArrOfAnsiString hexTags;          // "<[pos]HEX>" plain, "<HEX>" regular expression
  std::vector<std::unique_ptr<TlogRegex>> regex;     // regular-expression mode only
  std::vector<std::unique_ptr<TlogRegex>> hexRegex;
  std::string error;                   // the first pattern that did not compile
  bool empty() const { return patterns.empty() && hexPatterns.empty(); }
};

// Builds the set from settings (regular expressions compiled here, once).
std::shared_ptr<const TrxtxLogCompiled> rxtxlog_compile(const TopArrOfAnsiString& patterns,
                                                       const TopArrOfAnsiString& hexPatterns,
                                                       const std::vector<int32_t>& hexPos, bool useRegex,
                                                       bool hasFile);
// Rebuilds a log's set from its fields (call after changing them).
void rxtxlog_rebuild(TdimH& dim, TrxtxLog& log);
// The set a filter uses now (built on first use).
std::shared_ptr<const TrxtxLogCompiled> rxtxlog_current(TdimH& dim, TrxtxLog& log);

// Outcome of a filter run: the tags of the matching patterns, in order, and
// how many regular-expression searches the match limit ended.
struct TlogMatch {
  std::string tags;
  int limitHits = 0;
};

// The filters as pure functions. An invalid regular expression in the set
// raises (ZError). hexPaired: the line has its own hex text (the receive
// lines and hex texts paired up).
void rxtxlog_matchTx(const TrxtxLogCompiled& set, const std::string& line, TlogMatch& out);
void rxtxlog_matchRx(const TrxtxLogCompiled& set, const std::string& line, const std::string& hex,
                     bool hexPaired, TlogMatch& out);

// The record: LF, tags, LF, "[" stamp "] ", LF, line, LF and, on the receive
// side (hex not null), the hex text and LF.
std::string rxtxlog_record(const std::string& tags, const std::string& stamp, const std::string& line,
                           const std::string* hex);

// Passwords out of a line before it is recorded: the value of every PWD=,
// KEY= and ZUVA= word (connection words a line may carry to a remote COM)
// and the password words of the device-configuration commands and replies
// (ENTERCONFMODE, EXITCONFMODE, *_ADMPWD, *_IO1PWD, *_IO2PWD, *_IO3PWD).
// True when the line is a password line (its hex text is masked too).
bool rxtxlog_maskLine(std::string& line);
// The payload bytes of a frame's hex text (from byte 7 to the last but one)
// replaced by "**".
void rxtxlog_maskHex(std::string& hex);

// The thread hooks (installed by links_registerCommands).
void rxtxlog_txFilter(TdimH& dim, const std::string& line);
void rxtxlog_rxFilter(TdimH& dim, const std::string& line, const std::string& hexLine);

// After each attempt of the background process to write a log (installed as
// its log-save hook): a log that cannot be written is noted once in its
// side's messages, "[stamp] TX log file \"name\" cannot be written: N
// record(s) kept (tried again every P s) ", the count following the records
// kept while the failure lasts. The write that succeeds again ends it: the
// note turns to "could not be written: N record(s) kept " and a note of its
// own follows, "[stamp] TX log file \"name\" written again: M record(s)
// saved ", so a later failure is noted anew. Records let go because newer
// ones fill the file's cap are counted as lost ("TX log records past the
// file's size cap").
void rxtxlog_saveOutcome(TdimH& dim, bool tx, const TprocLogSaveOutcome& outcome);

// Bound on the bytes of records waiting in savePending of one log (besides
// the file's cap, past which the oldest of them go).
constexpr size_t kLogPendingMaxBytes = 4u << 20;
// Match limit of every regular-expression search.
constexpr uint32_t kLogMatchLimit = 1000000;

// LOG's pause after a change (1000 ms; tests shorten it).
void rxtxlog_setSettleMs(int64_t ms);
int64_t rxtxlog_settleMs();

// Registers LOG and installs the filters in the threads (cmd_log.cpp).
void rxtxlog_register();
// The LOG handler.
void cmd_log(std::string& result, std::vector<std::string>& words);
extern const char* const kLogHelp;
