/*
 * Converts between wall-clock time, day serials and dotted stamps. A serial counts days with the
 * time of day as its fraction, 1970-01-01 falling on kUnixEpoch; Unix milliseconds are scaled onto
 * it, and dt_decode splits a serial back into civil parts through the two day-count routines. The
 * process clock picks UTC or local through an atomic flag, and the monotonic clock can be swapped
 * for a function pointer from any thread.
 */
#include "common/datetime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/text.h"
#include "common/numbers.h"

namespace {
std::atomic<bool> gProcUtc{false};
std::atomic<TmonoClock> gMono{nullptr};
constexpr double kMsPerDay = 86400000.0;
// Day serial of 1970-01-01.
constexpr double kUnixEpoch = 25569.0;

// Days from civil (Howard Hinnant's algorithm), relative to 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // March counts as the first month, so January and February belong to the previous year and the
  // leap day falls at the end of the year.
  y -= m <= 2;
  // Floor division for negative years, so every 400-year era holds exactly 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count so 1970-01-01 is day 0: for it y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

int64_t unixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

double dt_fromUnixMs(int64_t ms) { return kUnixEpoch + static_cast<double>(ms) / kMsPerDay; }

double dt_nowUtc() { return dt_fromUnixMs(unixMsNow()); }

double dt_nowLocal() {
  int64_t ms = unixMsNow();
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm lt;
  localtime_r(&t, &lt);
  // tm_gmtoff is the local offset from UTC in seconds at that moment, so an offset of 3600 adds
  // 1/24 day to the UTC serial.
  return dt_fromUnixMs(ms + static_cast<int64_t>(lt.tm_gmtoff) * 1000);
}

double dt_nowProc() { return gProcUtc.load() ? dt_nowUtc() : dt_nowLocal(); }
void dt_setProcUtc(bool utc) { gProcUtc.store(utc); }
bool dt_procUtc() { return gProcUtc.load(); }

double dt_encode(int year, int month, int day, int hour, int minute, int second, int ms) {
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / kMsPerDay;
  return kUnixEpoch + static_cast<double>(days) + frac;
}

TdateParts dt_decode(double serial) {
  TdateParts p{};
  // Non-finite or far-off serials decode as serial 0, which also keeps the millisecond count well
  // inside int64.
  if (!std::isfinite(serial) || std::fabs(serial) > 3.0e6) serial = 0;
  // Round to the millisecond before splitting, so second 60 never appears.
  int64_t totalMs = static_cast<int64_t>(std::llround((serial - kUnixEpoch) * kMsPerDay));
  // Floor division, so a total of -1 ms gives day -1 and msOfDay 86399999 rather than a negative
  // time of day.
  int64_t days = totalMs >= 0 ? totalMs / 86400000 : -((-totalMs + 86399999) / 86400000);
  int64_t msOfDay = totalMs - days * 86400000;
  civilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(msOfDay / 3600000);
  p.minute = static_cast<int>(msOfDay / 60000 % 60);
  p.second = static_cast<int>(msOfDay / 1000 % 60);
  p.ms = static_cast<int>(msOfDay % 1000);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday (4, with Sunday 0)
  if (wd < 0) wd += 7;
  // dayOfWeek runs 1 (Sunday) to 7; day 0 gives wd 4 and dayOfWeek 5, Thursday.
  p.dayOfWeek = static_cast<int>(wd) + 1;
  return p;
}

bool dt_valid(double serial) {
  // 0001-01-01 and 10000-01-01 as day serials.
  constexpr double kFirst = -693593.0, kEnd = 2958466.0;
  // The extra day on each side lets NaN and far-off values fail before the exact millisecond test.
  if (!(serial >= kFirst - 1 && serial < kEnd + 1)) return false;  // NaN, infinities, far off
  double ms = std::round((serial - kUnixEpoch) * kMsPerDay);  // as dt_decode rounds
  // A serial within half a millisecond of the end rounds into year 10000 here just as dt_decode
  // would, so it is rejected.
  return ms >= (kFirst - kUnixEpoch) * kMsPerDay && ms < (kEnd - kUnixEpoch) * kMsPerDay;
}

std::string dt_stamp(double serial) {
  TdateParts p = dt_decode(serial);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d.%02d.%02d.%02d.%03d", p.year, p.month, p.day, p.hour,
                p.minute, p.second, p.ms);
  return buf;
}

std::string dt_stampUtc() { return dt_stamp(dt_nowUtc()); }
std::string dt_stampProc() { return dt_stamp(dt_nowProc()); }

bool dt_parseStamp(const std::string& s, double& out) {
  TopArrOfAnsiString f = str_split(s, '.');
  // Three to seven fields: year, month and day are required, and time fields left out keep 0.
  if (f.size() < 3 || f.size() > 7) return false;
  int v[7] = {0, 1, 1, 0, 0, 0, 0};
  for (size_t i = 0; i < f.size(); ++i) {
    int64_t n;
    // A field starting with '$', '-' or '+' is refused before num_parseInt sees it, as is an empty
    // field between two dots.
    if (f[i].empty() || f[i][0] == '$' || f[i][0] == '-' || f[i][0] == '+' || !num_parseInt(f[i], n)) return false;
    // Caps the value before the cast to int; the ranges checked next decide validity.
    if (n > 100000) return false;
    v[i] = static_cast<int>(n);
  }
  if (v[0] < 1 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59 || v[6] > 999)
    return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 is leap only when it is also divisible by 400.
  bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
  int md = mdays[v[1] - 1] + (v[1] == 2 && leap ? 1 : 0);
  if (v[2] > md) return false;
  out = dt_encode(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  return true;
}

int64_t clk_monoMs() {
  TmonoClock f = gMono.load();
  // A clock set by clk_setMonoClock takes over; nullptr falls back to steady_clock.
  if (f) return f();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void clk_setMonoClock(TmonoClock f) { gMono.store(f); }

void clk_sleepMs(int64_t ms) {
  // Zero or negative durations return at once without sleeping.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
