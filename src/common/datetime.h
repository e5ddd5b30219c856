// Date-times are double day serials since 1899-12-30 (fraction = time of day).
#pragma once
#include <cstdint>
#include <string>

// Wall clock as a day serial, UTC or local.
double dt_nowUtc();
double dt_nowLocal();
// The process clock: local by default, UTC after "PROC UTCTIME".
double dt_nowProc();
void dt_setProcUtc(bool utc);
bool dt_procUtc();

// "YYYY.MM.DD.HH.mm.ss.zzz", rounded to the millisecond first.
std::string dt_stamp(double serial);
std::string dt_stampUtc();    // now, UTC
std::string dt_stampProc();   // now, process clock
// True when the serial, rounded to the millisecond, lies in the years
// 0001..9999 (so its stamp has four-digit years); NaN and infinities are not.
bool dt_valid(double serial);
// Parses "YYYY.MM.DD.HH.mm.ss.zzz" (trailing fields may be left out); the
// year is 1..9999.
bool dt_parseStamp(const std::string& s, double& out);

double dt_encode(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
struct TdateParts {
  int year, month, day, hour, minute, second, ms, dayOfWeek;  // dayOfWeek 1 = Sunday
};
TdateParts dt_decode(double serial);
double dt_fromUnixMs(int64_t ms);

// Monotonic milliseconds; replaceable in tests.
int64_t clk_monoMs();
using TmonoClock = int64_t (*)();
void clk_setMonoClock(TmonoClock f);   // nullptr restores the real clock
// Sleep in milliseconds (real time).
void clk_sleepMs(int64_t ms);
