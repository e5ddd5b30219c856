// Program-wide flags and settings shared by every thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

enum TqsFlag : uint32_t { qsf_echo = 0, qsf_binEcho = 1, qsf_menu = 2, qsf_finish = 3 };

// TqsFlags as a 32-bit word; member n is bit n.
extern std::atomic<uint32_t> globalFlags;
inline bool flag_has(TqsFlag f) { return (globalFlags.load() >> f) & 1u; }
inline void flag_set(TqsFlag f) { globalFlags.fetch_or(1u << f); }
inline void flag_clear(TqsFlag f) { globalFlags.fetch_and(~(1u << f)); }
inline bool echoOn() { return flag_has(qsf_echo); }

// Set when the program's ordered stop begins (FINISH confirmed, a stop
// signal): waits that could hold the stop up give up.
extern std::atomic<bool> progStopping;

// Line editor settings (PROMPT).
extern std::atomic<int> promptMaxLen;    // editing window width, 40 at start (10..250)
extern std::atomic<int> promptMaxHist;   // history entries kept, 20 at start (0..250)

// Program identity: the one place that holds the name and the version. The
// tag ("ZAVOR_V3.5") heads reports and names their files; as macros they join
// other literals at compile time.
#define PROG_NAME "ZAVOR"
#define PROG_VERSION "3.5"
#define PROG_TAG PROG_NAME "_V" PROG_VERSION
extern const char* const progVersion;    // PROG_VERSION
extern const char* const progName;       // PROG_NAME
// Full path of the executable.
std::string prog_path();
void prog_setPath(const std::string& path);

// "" at start; "YES" once the safety disclaimer is accepted (by the start-up
// file or at the console), "NO" after a refusal. Written only at start.
extern std::string disclaimerReply;

// Resets every global to its start value (start-up and tests).
void globals_reset();
