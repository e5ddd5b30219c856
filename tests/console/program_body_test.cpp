// The program body: main_run's status, and an error that escapes it,
// reported and ended with a status a service manager restarts on.
#include <gtest/gtest.h>

#include <new>

#include "common/errors.h"
#include "common/output.h"
#include "console/console.h"

namespace {

// Bodies handed to main_body: three escape by throwing (the program's own error, a standard
// library exception, a bare int) and two return a status.
int throwsOwnError(int, char**) { throw ZError("console", "EStandIn", "the console went away"); }
int throwsLibraryError(int, char**) { throw std::bad_alloc(); }
int throwsAnything(int, char**) { throw 42; }
int notAccepted(int, char**) { return kExitNotAccepted; }
int finished(int, char**) { return 0; }

// Each escaped error ends with kExitError and prints three dash lines; a non-program error is
// attributed to zavor, and an int becomes unknown. A returned status passes through with nothing
// printed.
TEST(ProgramBody, AnEscapedErrorIsReportedAndEndsWithAFailureStatus) {
  struct Case {
    int (*run)(int, char**);
    int status;
    const char* said;
  } cases[] = {
      {throwsOwnError, kExitError, "\nError:\n- console\n- EStandIn\n- the console went away\n\n"},
      {throwsLibraryError, kExitError, "\nError:\n- zavor\n- std::bad_alloc\n- std::bad_alloc\n\n"},
      {throwsAnything, kExitError, "\nError:\n- zavor\n- unknown\n- an error of unknown type\n\n"},
      {notAccepted, kExitNotAccepted, ""},
      {finished, 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so each expected text is compared alone.
    OutCapture cap;
    EXPECT_EQ(main_body(c.run, 0, nullptr), c.status) << c.said;
    EXPECT_EQ(cap.text(), c.said);
  }
  // Failure must differ from success and from the not-accepted status, or a service manager could
  // not tell them apart.
  EXPECT_NE(kExitError, 0);
  EXPECT_NE(kExitNotAccepted, kExitError);
}

}  // namespace
