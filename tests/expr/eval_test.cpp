// EVAL and the expression language: types, precedence, functions, dates,
// texts, the error messages and the two failure classes.
#include <chrono>
#include <regex>

#include "expr/expr.h"
#include "dim/store_fixture.h"

namespace {

struct Case {
  const char* expr;
  const char* result;
};

// Parser errors: EVAL shows "...eval. error: " + message and returns "_ERR_".
struct ErrorCase {
  const char* expr;
  const char* message;
};

}  // namespace

// Both helpers go through run with the EVAL keyword, so every case also exercises how EVAL splits
// its words, reads FL= words and reports results, not just the expression evaluator.
class Eval : public DimStore {
 protected:
  // The result of "eval fl=e " + expr.
  static std::string ev(const std::string& expr) { return run("eval fl=e " + expr); }
  // The console output of "eval " + expr (echo on).
  std::string shown(const std::string& expr, std::string* result = nullptr) {
    // The first take discards output left by earlier commands, so the second take returns only
    // what this one line printed.
    out.take();
    std::string r = run("eval " + expr);
    // The result pointer is optional: callers that check only the printed text pass nothing and
    // the result is dropped.
    if (result) *result = r;
    return out.take();
  }
};

TEST_F(Eval, Values) {
  // The expected texts fix the output formats: booleans are -1 and 0, integers that no longer fit
  // in 64 bits become floats with 15 significant digits, and dates print as
  // year.month.day.hour.minute.second.millisecond. The operator cases pin the parse. For example,
  // "2 ^ 3 ^ 2" gives 512 because 3 ^ 2 = 9 is taken first. "-2 ^ 2" gives -4 because the minus
  // applies after the power. A date difference is itself a date: 29 days after 1899.12.30 prints
  // as 1900.01.28.
  const Case cases[] = {
      // literals and result types
      {"1 + 2", "3"},
      {"7 / 2", "3.5"},
      {"2 ^ 10", "1024"},
      {"1 < 2", "-1"},
      {"2 < 1", "0"},
      {"'a' + 'b'", "ab"},
      {"true", "-1"},
      {"FALSE", "0"},
      {"1.5", "1.5"},
      {"1E3", "1000"},
      {"2.5e-3", "0.0025"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.22337203685478E18"},
      {"1 / 3", "0.333333333333333"},
      {"'it''s'", "it's"},
      {"''", ""},
      {"'a b'", "a b"},
      // precedence and associativity
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 * 3 ^ 2", "18"},
      {"-2 ^ 2", "-4"},
      {"2 ^ -1", "0.5"},
      {"2 ^ 3 ^ 2", "512"},
      {"(-2) ^ 3", "-8"},
      {"(-2) ^ 2", "4"},
      {"0 ^ 5", "0"},
      {"5 ^ 0", "1"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"7 mod 3", "1"},
      {"-7 mod 3", "-1"},
      {"2 + 7 mod 3 * 2", "4"},
      {"+5", "5"},
      {"-(3 - 5)", "2"},
      {"1 + 2 = 3", "-1"},
      {"1 = 1 and 2 = 2", "-1"},
      {"1 = 1 and 2 = 3 or 4 = 4", "-1"},
      {"not 1 = 2", "-1"},
      {"not true", "0"},
      {"not 0", "-1"},
      {"1 = 2 and (not true)", "0"},
      {"true xor true", "0"},
      {"6 and 3", "2"},
      {"6 or 3", "7"},
      {"6 xor 3", "5"},
      {"(1 < 2) = true", "-1"},
      // promotion
      {"1 + 1.5", "2.5"},
      {"1 = 1.0", "-1"},
      {"5 > 4.5", "-1"},
      {"3 * 0.5", "1.5"},
      {"2 ^ 0.5", "1.4142135623731"},
      // texts
      {"'abc' < 'abd'", "-1"},
      {"'b' > 'abc'", "-1"},
      {"'abc' > 'ab'", "-1"},
      {"'a' = 'a'", "-1"},
      {"'a' <> 'A'", "-1"},
      {"'x' + 'y' + 'z'", "xyz"},
      // math
      {"cos(0)", "1"},
      {"sin(0)", "0"},
      {"arctan(1) * 4", "3.14159265358979"},
      {"abs(-3)", "3"},
      {"sqr(3)", "9"},
      {"sqrt(16)", "4"},
      {"exp(0)", "1"},
      {"ln(1)", "0"},
      {"log(1000)", "3"},
      {"frac(2.75)", "0.75"},
      {"int(-2.75)", "-2"},
      {"round(2.5)", "2"},
      {"round(3.5)", "4"},
      {"round(-2.5)", "-2"},
      {"round(2.6)", "3"},
      {"trunc(-2.7)", "-2"},
      {"trunc(7)", "7"},
      {"pi", "3.14159265358979"},
      {"PI * 2", "6.28318530717959"},
      {"power(2, 10)", "1024"},
      {"power(2, -2)", "0.25"},
      {"power(2, 0.5)", "1.41421356237309"},
      {"power(-2, 3)", "-8"},
      {"power(0, 3)", "0"},
      {"power(7, 0)", "1"},
      {"power(1, 2147483647)", "1"},
      {"power(-1, 2147483647)", "-1"},
      // strings
      {"length('abc')", "3"},
      {"length('')", "0"},
      {"copy('abcdef', 2, 3)", "bcd"},
      {"copy('abc', 0, 2)", "ab"},
      {"copy('abc', 2, 99)", "bc"},
      {"copy('abc', 5, 1)", ""},
      {"delete('abcdef', 2, 3)", "aef"},
      {"delete('abc', 0, 1)", "abc"},
      {"delete('abc', 2, 99)", "a"},
      {"pos('cd', 'abcde')", "3"},
      {"pos('x', 'abc')", "0"},
      {"lowercase('AbC')", "abc"},
      {"uppercase('AbC')", "ABC"},
      {"stringreplace('a-b-c', '-', '+', true, false)", "a+b+c"},
      {"stringreplace('a-b-c', '-', '+', false, false)", "a+b-c"},
      {"stringreplace('aXbxc', 'x', '_', true, true)", "a_b_c"},
      {"stringreplace('aXbxc', 'x', '_', true, false)", "aXb_c"},
      {"comparetext('abc', 'ABC')", "0"},
      {"comparetext('a', 'b') < 0", "-1"},
      {"comparetext('ab', 'a') > 0", "-1"},
      // dates and times
      {"encodedate(2024, 1, 1)", "2024.01.01.00.00.00.000"},
      {"encodedate(2024, 1, 1) + 1", "2024.01.02.00.00.00.000"},
      {"encodedate(2024, 1, 1) + 0.5", "2024.01.01.12.00.00.000"},
      {"encodedate(2024, 3, 1) - encodedate(2024, 2, 1)", "1900.01.28.00.00.00.000"},
      {"encodetime(12, 30, 15, 250)", "1899.12.30.12.30.15.250"},
      {"encodedatetime(2024, 5, 17, 13, 45, 7, 123)", "2024.05.17.13.45.07.123"},
      {"dayofweek(encodedate(2024, 1, 1))", "2"},
      {"dayofweek(encodedate(2023, 12, 31))", "1"},
      {"extractyear(encodedate(2024, 5, 17))", "2024"},
      {"extractmonth(encodedate(2024, 5, 17))", "5"},
      {"extractday(encodedate(2024, 5, 17))", "17"},
      {"extracthour(encodedatetime(2024, 5, 17, 13, 45, 7, 123))", "13"},
      {"extractmin(encodedatetime(2024, 5, 17, 13, 45, 7, 123))", "45"},
      {"extractsec(encodedatetime(2024, 5, 17, 13, 45, 7, 123))", "7"},
      {"extractmsec(encodedatetime(2024, 5, 17, 13, 45, 7, 123))", "123"},
      {"shortdayname(1)", "Sun"},
      {"longdayname(7)", "Saturday"},
      {"shortmonthname(12)", "Dec"},
      {"longmonthname(1)", "January"},
      {"encodedate(2024, 1, 1) < encodedate(2024, 1, 2)", "-1"},
      {"encodedate(2024, 1, 1) = 45292", "-1"},
      {"encodedate(2024, 1, 1) > 45292.5", "0"},
      {"now > encodedate(2024, 1, 1)", "-1"},
      {"date <= now", "-1"},
      {"time < 1", "-1"},
      {"nowr > 45000", "-1"},
      {"NOWUTCR > 45000", "-1"},
      // boolean category
      {"shl(1, 4)", "16"},
      {"shl(1, 63)", "-9223372036854775808"},
      {"shr(-1, 60)", "15"},
      {"shr(256, 0)", "256"},
      {"ifs(1 < 2, 'y', 'n')", "y"},
      {"iff(false, 1, 2.5)", "2.5"},
      {"ifi(true, 1, 2)", "1"},
      {"ifd(true, encodedate(2024, 1, 1), 0)", "2024.01.01.00.00.00.000"},
      // conversions
      {"inttostr(42) + 'x'", "42x"},
      {"strtoint('$10')", "16"},
      {"strtoint('-12') * 2", "-24"},
      {"strtointdef('x', 7)", "7"},
      {"floattostr(1.5)", "1.5"},
      {"strtofloat('2.5') * 2", "5"},
      {"strtofloatdef('x', 1.5)", "1.5"},
      {"booltostr(true)", "-1"},
      {"booltostr(1 > 2)", "0"},
      {"strtobool('true')", "-1"},
      {"strtobool('FALSE')", "0"},
      {"strtobool('0')", "0"},
      {"strtobool('2')", "-1"},
      {"strtobooldef('x', true)", "-1"},
      {"datetostr(encodedate(2024, 1, 2))", "2024-01-02"},
      {"timetostr(encodetime(1, 2, 3, 0))", "01:02:03"},
      {"strtodate('2024-01-02')", "2024.01.02.00.00.00.000"},
      {"strtotime('01:02:03')", "1899.12.30.01.02.03.000"},
      {"strtotime('01:02:03.450')", "1899.12.30.01.02.03.450"},
      {"strtodatetime('2024-01-02 01:02')", "2024.01.02.01.02.00.000"},
      {"strtodatedef('x', encodedate(2000, 1, 1))", "2000.01.01.00.00.00.000"},
      {"strtotimedef('25:00', 0.5)", "1899.12.30.12.00.00.000"},
      {"strtodatetimedef('2024-02-30', 1)", "1899.12.31.00.00.00.000"},
      {"formatfloat('0.00', 3.14159)", "3.14"},
      {"formatfloat('#,##0.0', 1234567.89)", "1,234,567.9"},
      {"formatfloat('000', 7)", "007"},
      {"formatfloat('#.##', 0.5)", ".5"},
      {"formatfloat('0.00', -1.005)", "-1.00"},
      {"formatfloat('0.0;(0.0)', -2.26)", "(2.3)"},
      {"formatfloat('0.00E+00', 12345)", "1.23E+04"},
      {"formatfloat('0 kg', 12)", "12 kg"},
      {"formatdatetime('yyyy-mm-dd hh:nn:ss.zzz', encodedatetime(2024, 5, 17, 13, 45, 7, 123))",
       "2024-05-17 13:45:07.123"},
      {"formatdatetime('d/m/yy', encodedate(2024, 5, 7))", "7-5-24"},
      {"formatdatetime('hh:mm', encodetime(9, 5, 0, 0))", "09:05"},
      {"formatdatetime('dddd d mmmm', encodedate(2024, 5, 17))", "Friday 17 May"},
      {"formatdatetime('h am/pm', encodetime(15, 0, 0, 0))", "3 pm"},
      // aggregates aggregate nothing in a single evaluation
      {"count", "0"},
      {"sum(5)", "0"},
      // if and case
      {"if(1 < 2, 'a', 'b')", "a"},
      {"if(1 > 2, 1 / 0, 5.0)", "5"},
      {"case(2, 'none', 1, 'one', 2, 'two')", "two"},
      {"case(3, 'none', 1, 'one', 2, 'two')", "none"},
      {"case('b', 0, 'a', 1, 'b', 2)", "2"},
      {"case(-1, 0, -1, 5, 1, 6)", "5"},
      // case of keywords and quoted identifier parts
      {"SIN(0) + Cos(0)", "1"},
      {"1 MOD 2", "1"},
      {"p\"i\"", "3.14159265358979"},
      {"IF(TRUE, 1, 2)", "1"},
  };
  // Each failure is labelled with its expression, so one wrong case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(ev(c.expr), c.result) << c.expr;
}

// The message texts carry positions counted from 1. In "(1 + 2" the position is 7, one past the
// sixth and last character. In "1 = 1 = 1" the second "=" at 7 is rejected, so comparisons do not
// chain. "not" is accepted at the start and after a bracket, but not straight after "and".
TEST_F(Eval, ParserErrors) {
  const ErrorCase cases[] = {
      {"1 + 'a'", "Type mismatch: Integer<>String for expressions \"1\" and \"'a'\"."},
      {"(1 + 2) * 'x'", "Type mismatch: Integer<>String for expressions \"(1 + 2)\" and \"'x'\"."},
      {"1 < true", "Type mismatch: Integer<>Boolean for expressions \"1\" and \"true\"."},
      {"true and 1", "Type mismatch: Boolean<>Integer for expressions \"true\" and \"1\"."},
      {"if(true, 1, 'a')", "Type mismatch: Integer<>String for expressions \"1\" and \"'a'\"."},
      {"abc", "Unknown identifier: abc"},
      {"1 + foo(2)", "Unknown identifier: foo"},
      {"1 / 0", "Integer division by zero"},
      {"1.5 / 0", "Float division by zero"},
      {"1 / 0.0", "Float division by zero"},
      {"sin(1, 2)", "Invalid argument count for function sin"},
      {"power(2)", "Invalid argument count for function power"},
      {"if(true, 1)", "Invalid argument count for function if"},
      {"case(1, 'x', 1)", "Invalid argument count for function case"},
      {"length(5)", "Invalid type for argument 1: Expected String, got Integer"},
      {"copy('a', 1, 1.5)", "Invalid type for argument 3: Expected Integer, got Float"},
      {"sin('a')", "Invalid type for argument 1: Expected Float, got String"},
      {"if(1, 2, 3)", "First argument to IF must be of type boolean: 1"},
      {"'abc", "Unterminated string"},
      {"1 +", "Unexpected end of expression"},
      {"(1 + 2", "Expected ) bracket at position 7, but got end of expression"},
      {"sin(1 2)", "Expected ) bracket at position 7, but got 2"},
      {"1 # 2", "Unknown token at pos 3 : #"},
      {") 1", "Unknown token at pos 1 : )"},
      {"1 = 2 and not true", "Unknown token at pos 11 : not"},
      {"- - 1", "Unknown token at pos 3 : -"},
      {"1 = 1 = 1", "Expected end of expression at position 7, but got ="},
      {"1 + 2)", "Expected end of expression at position 6, but got )"},
      {"'a' - 'b'", "Invalid type for operator -: String"},
      {"2.5 mod 2", "Invalid type for operator mod: Float"},
      {"true < false", "Invalid type for operator <: Boolean"},
      {"-'a'", "Invalid type for operator -: String"},
      {"not 'a'", "Invalid type for operator not: String"},
      {"'a' ^ 2", "Invalid type for operator ^: String"},
      {"case(1, 'x', 'a', 'b')", "Case label 1 \"'a'\" needs type Integer, but has type String"},
      {"case(1, 'x', pi, 'b')", "Case label 1 \"pi\" is not a constant"},
      {"sin", "Expected ( bracket at position 4, but got end of expression"},
  };
  // Each case runs twice: once with echo, where the error line and then "_ERR_" are printed, and
  // once with fl=e, where the same "_ERR_" result comes back with nothing printed.
  for (const auto& c : cases) {
    std::string r;
    std::string o = shown(c.expr, &r);
    EXPECT_EQ(r, "_ERR_") << c.expr;
    EXPECT_EQ(o, std::string("...eval. error: ") + c.message + "\n_ERR_\n") << c.expr;
    // Silent with fl=e.
    EXPECT_EQ(ev(c.expr), "_ERR_") << c.expr;
    // shown already emptied the output, so this take holds only what the fl=e run printed.
    EXPECT_EQ(out.take(), "") << c.expr;
  }
}

// Failures outside the parser reach the dispatcher: "_ERR_", nothing printed.
TEST_F(Eval, EvaluationFaults) {
  // Unlike parser errors, these faults print nothing, even with echo on. They cover 64-bit
  // overflow, such as the lowest integer mod -1 or negated, as well as math domain errors,
  // unparsable conversions, invalid calendar values and dates past 9999.12.31.
  const char* cases[] = {
      "5 mod 0",
      "(-9223372036854775807 - 1) mod -1",
      "9223372036854775807 + 1",
      "-9223372036854775807 - 2",
      "4611686018427387904 * 2",
      "-(-9223372036854775807 - 1)",
      "shl(1, 64)",
      "shr(1, -1)",
      "sqrt(-1)",
      "ln(0)",
      "log(-1)",
      "exp(1000)",
      "1E300 * 1E300",
      "(-8) ^ (1 / 3)",
      "0 ^ -1",
      "power(0, -1)",
      "power(10, 400)",
      "round(1E30)",
      "strtoint('x')",
      "strtofloat('1,5')",
      "strtobool('maybe')",
      "strtodate('2024-02-30')",
      "encodedate(2024, 2, 30)",
      "encodetime(24, 0, 0, 0)",
      "shortdayname(8)",
      "longmonthname(0)",
      "encodedate(9999, 12, 31) + 1",
      "datetostr(-700000)",
  };
  for (const char* c : cases) {
    std::string r;
    EXPECT_EQ(shown(c, &r), "") << c;
    EXPECT_EQ(r, "_ERR_") << c;
  }
  // Just inside the bounds.
  EXPECT_EQ(ev("(-9223372036854775807 - 1) mod 2"), "0");
  EXPECT_EQ(ev("-9223372036854775807 - 1"), "-9223372036854775808");
  EXPECT_EQ(ev("7 mod -1"), "0");
  EXPECT_EQ(ev("encodedate(9999, 12, 31)"), "9999.12.31.00.00.00.000");
}

TEST_F(Eval, PowerOfLargeExponentsIsQuick) {
  // The two-second limit holds exponents near 2^31. An exponent loop that ran once per unit of the
  // exponent would take far longer than that.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ev("power(1.0000001, 2147483647) > 1"), "-1");
  // 0.5 ^ -2147483647 equals 2 ^ 2147483647, which exceeds the double range, so the result is the
  // fault "_ERR_".
  EXPECT_EQ(ev("power(0.5, -2147483647)"), "_ERR_");  // overflow
  // A negative base with an even exponent must come out positive, however close its magnitude is
  // to 1.
  EXPECT_EQ(ev("power(-0.9999999, 2147483646) > 0"), "-1");
  EXPECT_EQ(ev("2 ^ 2147483647"), "_ERR_");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // expr_power is called directly. Integer exponents give exact results, a positive base with a
  // fractional exponent works, and a negative base with a fractional exponent throws TexprFault
  // instead of returning a NaN.
  EXPECT_DOUBLE_EQ(expr_power(3, 5), 243);
  EXPECT_DOUBLE_EQ(expr_power(2, -3), 0.125);
  EXPECT_DOUBLE_EQ(expr_power(4, 0.5), 2);
  EXPECT_THROW(expr_power(-4, 0.5), TexprFault);
}

TEST_F(Eval, ClockVariables) {
  // The pattern matches the date-time result format, four-digit year through three-digit
  // milliseconds, so live clock values can be checked without knowing them.
  std::regex stamp(R"(\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{3})");
  EXPECT_TRUE(std::regex_match(ev("NOWUTC"), stamp)) << ev("NOWUTC");
  EXPECT_TRUE(std::regex_match(ev("now"), stamp));
  // NOWUTC and NOWUTCR are the same instant, read once per evaluation.
  EXPECT_EQ(ev("NOWUTC = NOWUTCR"), "-1");
  // nowr is local time and NOWUTCR is UTC. The test only bounds their gap below one day.
  EXPECT_EQ(ev("abs(NOWUTCR - nowr) < 1"), "-1");
  EXPECT_EQ(ev("date + time = now"), "-1");
  // A fixed TexprClock makes the clock words predictable. nowUtc 45292.25 is a quarter day into
  // 2024.01.01, which is 06:00. nowLocal 45292.5 is noon, so "time" keeps the fraction 0.5 (12:00
  // on day zero) and "date" keeps the whole day 45292.
  TexprClock c;
  c.nowUtc = 45292.25;
  c.nowLocal = 45292.5;
  EXPECT_EQ(expr_resultText(expr_evaluate("NOWUTC", c)), "2024.01.01.06.00.00.000");
  EXPECT_EQ(expr_resultText(expr_evaluate("NOWR", c)), "45292.5");
  EXPECT_EQ(expr_resultText(expr_evaluate("nowutcr", c)), "45292.25");
  EXPECT_EQ(expr_resultText(expr_evaluate("time", c)), "1899.12.30.12.00.00.000");
  EXPECT_EQ(expr_resultText(expr_evaluate("date", c)), "2024.01.01.00.00.00.000");
}

TEST_F(Eval, DimWordsAndDates) {
  make("X", "I32", 10);
  make("S", "STR", 4);
  make("R", "R64", 4);
  make("N", "NUV");
  // ASSERT stops the test if a write fails, since every case below reads these elements.
  ASSERT_EQ(run("write fl=e X.3 7"), "0");
  ASSERT_EQ(run("write fl=e S.0 abc"), "0");
  ASSERT_EQ(run("write fl=e S.1 2024.05.17.13.45.07.123"), "0");
  ASSERT_EQ(run("write fl=e R.0 -2.5"), "0");
  ASSERT_EQ(run("write fl=e N.RX.A1.K1 5"), "0");
  // "\"X.3" makes the rest a text without reading the element. ">Q" turns S.0 into the quoted text
  // 'abc', so it can be joined with + 'd'. "<D>" before or ".D" after a date text turns it into
  // its day number: 2024.01.01 is 45292, so + 1 gives 45293. X.DATALEN reads 10, the size given to
  // make.
  const Case cases[] = {
      {"X.3 * 2", "14"},
      {"x.3 * 2", "14"},
      {"X.3>HI", "$00000007"},  // an identifier-less hex text does not parse
      {"\"X.3", "X.3"},
      {"\"x.3 + 'a'", "x.3a"},
      {"S.0>QS + 'd'", "abcd"},
      {"S.0>Q = 'abc'", "-1"},
      {"length( S.0>Q )", "3"},
      {"R.0 * 2", "-5"},
      {"N.RX.A1.K1 + 1", "6"},
      {"X.TYPE.S", "I32"},
      {"X.DATALEN + 1", "11"},
      {"<D>2024.01.01.00.00.00.000 + 1", "45293"},
      {"<d>2024.01.01.12.00.00.000", "45292.5"},
      {"2024.01.01.00.00.00.000.D + 1", "45293"},
      {"2024.01.01.00.00.00.000.d = 45292", "-1"},
      {"S.1>DT > 45000", "-1"},
      {"X.3 X.3", "_ERR_"},
      {"X.99", "_ERR_"},
      {"HELP", "_ERR_"},  // an unknown identifier, not the help
  };
  for (const auto& c : cases) {
    std::string r = ev(c.expr);
    // The table entry records what X.3>HI yields as a word, but as an expression it fails. So only
    // "_ERR_" is checked here, and the table value is skipped.
    if (std::string(c.expr) == "X.3>HI") {
      EXPECT_EQ(r, "_ERR_");
      continue;
    }
    EXPECT_EQ(r, c.result) << c.expr;
  }
  // A STR element enters as bare text: its words become identifiers.
  std::string r;
  // Without >Q the stored text abc enters the expression as a bare word and is looked up as an
  // identifier.
  EXPECT_EQ(shown("S.0 + 'd'", &r), "...eval. error: Unknown identifier: abc\n_ERR_\n");
  // A word naming no existing dimension stays as typed, so the error names Y.0 itself.
  EXPECT_EQ(shown("Y.0 + 1", &r), "...eval. error: Unknown identifier: Y.0\n_ERR_\n");
  // An unreadable date word enters unchanged.
  EXPECT_EQ(ev("<D>2024.13.01.00.00.00.000"), "_ERR_");
}

TEST_F(Eval, FlagsAndOutput) {
  std::string r;
  // Without verbose the result alone; with verbose the expression line and
  // the result behind "...eval. result: ".
  EXPECT_EQ(shown("1 + 2", &r), "3\n");
  EXPECT_EQ(shown("fl=V 1 + 2", &r), "...eval. expr.: \"1 + 2\"\n...eval. result: 3\n");
  EXPECT_EQ(shown("fl=v 1 / 0", &r),
            "...eval. expr.: \"1 / 0\"\n...eval. error: Integer division by zero\n...eval. result: _ERR_\n");
  // A fault prints nothing after the expression line.
  EXPECT_EQ(shown("fl=V 1 mod 0", &r), "...eval. expr.: \"1 mod 0\"\n");
  EXPECT_EQ(r, "_ERR_");
  // FL= words anywhere; "e" beats "E".
  EXPECT_EQ(shown("1 + fl=eE 2", &r), "");
  EXPECT_EQ(r, "3");
  // FL=H: the help (with output on), nothing evaluated, words after it unseen.
  std::string h = shown("fl=H 1 + 2", &r);
  EXPECT_EQ(r, "_ERR_");
  EXPECT_EQ(h, interp_helpOf("EVAL") + "\n");
  // With e alongside H the help is not printed, and nothing is evaluated either.
  EXPECT_EQ(shown("fl=eH 1 + 2", &r), "");
  EXPECT_EQ(shown("fl=H fl=? 1", &r), interp_helpOf("EVAL") + "\n");
  EXPECT_EQ(r, "_ERR_");
  // FL=? returns the help, prints nothing.
  EXPECT_EQ(shown("1 + fl=? 2", &r), "");
  EXPECT_EQ(r, interp_helpOf("EVAL"));
  // Nothing to evaluate.
  EXPECT_EQ(shown("", &r), "");
  EXPECT_EQ(r, "_ERR_");
  // A bare "eval" with no words at all also ends in "_ERR_" and prints nothing.
  EXPECT_EQ(run("eval"), "_ERR_");
  EXPECT_EQ(out.take(), "");
  // The global echo off silences EVAL too.
  flag_clear(qsf_echo);
  EXPECT_EQ(shown("fl=V 1 / 0", &r), "");
  EXPECT_EQ(r, "_ERR_");
  flag_set(qsf_echo);
}

TEST_F(Eval, TextsAreCappedAtTheirLimit) {
  // 'x' replaced by sixteen of it, nested: 16^6 characters are exactly the cap.
  auto grown = [](int levels) {
    std::string e = "'x'";
    for (int k = 0; k < levels; ++k) e = "stringreplace(" + e + ", 'x', 'xxxxxxxxxxxxxxxx', true, false)";
    return e;
  };
  const std::string full = grown(6);
  ASSERT_EQ(size_t(1) << 24, kExprTextMax);
  EXPECT_EQ(ev("length(" + full + ")"), "16777216");
  // Joining an empty text to a text already at the cap leaves it at the cap and within the limit.
  EXPECT_EQ(ev("length(" + full + " + '')"), "16777216");
  // One character more, by each way a text grows, is the expression's fault:
  // no output, the dispatcher's "_ERR_".
  const std::string over[] = {
      full + " + 'y'",
      "'y' + " + full,
      "stringreplace(" + full + ", 'x', 'xx', false, false)",
      "stringreplace(" + full + ", 'X', 'xx', false, true)",
      "stringreplace(" + grown(5) + ", 'x', '" + std::string(17, 'x') + "', true, false)",
      // Repeated doubling would ask for gigabytes: it stops at the cap.
      "length(" + grown(8) + ")",
      "stringreplace(" + full + ", 'x', " + full + ", true, false)",
  };
  // Each variant exceeds the cap by at least one character. The + 'y' joins add one. Replacing
  // only the first x by xx adds one, including through the case-insensitive 'X'. grown(5) with
  // seventeen x per x has 17 * 2^20 characters, grown(8) has 2^32, and a full text in place of
  // each x goes further still.
  for (const std::string& e : over) {
    std::string r;
    EXPECT_EQ(shown(e, &r), "") << e.substr(0, 80);
    EXPECT_EQ(r, "_ERR_") << e.substr(0, 80);
  }
}

TEST_F(Eval, BadInputIsBounded) {
  // A 100 kB expression.
  std::string big = "1";
  while (big.size() < 100000) big += " + 1";
  // The text is "1" plus n copies of " + 1", so its size is 1 + 4n and the sum is n + 1. The loop
  // stops at size 100001 with n = 25000, giving 25001.
  EXPECT_EQ(ev(big), std::to_string((big.size() - 1) / 4 + 1));
  std::string text = "'";
  text.append(100000, 'x');
  EXPECT_EQ(ev("length(" + text + "')"), "100000");
  // Deep nesting ends in an error, never a stack overflow.
  for (int depth : {150, 5000, 100000}) {
    std::string deep = std::string(depth, '(') + "1" + std::string(depth, ')');
    std::string r;
    std::string o = shown(deep, &r);
    // Depths up to kExprNestMax - 1 evaluate to 1. Deeper ones fail with the nesting message
    // instead of exhausting the stack.
    if (depth <= kExprNestMax - 1) {
      EXPECT_EQ(r, "1");
    } else {
      EXPECT_EQ(r, "_ERR_");
      EXPECT_EQ(o, "...eval. error: Expression nested too deeply\n_ERR_\n");
    }
  }
  // Since ^ groups to the right, as "2 ^ 3 ^ 2" shows, this chain nests 50000 deep. The unclosed
  // abs( chain below nests 20001 deep and also fails.
  std::string powers = "2";
  for (int i = 0; i < 50000; ++i) powers += " ^ 1";
  EXPECT_EQ(ev(powers), "_ERR_");
  std::string args = "abs(";
  for (int i = 0; i < 20000; ++i) args += "abs(";
  EXPECT_EQ(ev(args), "_ERR_");
  // Float formats with more places than any double has digits: the whole
  // expansion, nothing but digits.
  std::string places(120, '0');
  // 0.5 with 120 required places prints the full expansion: "0.5" followed by 119 zeros, with no
  // exponent switch and no cut at the double's precision.
  EXPECT_EQ(ev("formatfloat('0." + places + "', 0.5)"), "0.5" + std::string(119, '0'));
  std::string wide = ev("formatfloat('0." + places + "', 1E300)");
  // 1E300 has 301 integer digits; one point and 120 places make 422 characters, all of them digits
  // apart from the point.
  EXPECT_EQ(wide.size(), 301u + 1u + 120u);
  EXPECT_EQ(wide.find_first_not_of("0123456789."), std::string::npos) << wide;
  // Optional "#" places drop trailing zeros, so 400 of them still give "1.5" before the exponent
  // part.
  EXPECT_EQ(ev("formatfloat('0." + std::string(400, '#') + "E+0', 1.5)"), "1.5E+0");
  // Unbalanced brackets and stray characters.
  for (const char* bad : {"((1)", "(1))", "()", "1 +* 2", "sin(", "sin(1,", ",", "'a' 'b'", "1 2", "\"x", "$10",
                          ".5", "1.2.3", "1e", "1 % 2", "@", "x\"y"})
    EXPECT_EQ(ev(bad), "_ERR_") << bad;
}
