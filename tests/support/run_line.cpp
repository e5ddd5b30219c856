/*
 * Runs one line through the interpreter and returns the text it printed meanwhile.
 */
#include "support/run_line.h"

#include "common/output.h"
#include "interp/interp.h"

std::string test_runCaptured(const std::string& line, std::string& result) {
  OutCapture cap;
  interp_run(result, line);
  return cap.text();
}
