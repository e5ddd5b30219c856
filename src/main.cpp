#include <exception>

#include "common/errors.h"
#include "common/output.h"
#include "console/console.h"

// The program body: everything runs in main_run; an error that escapes it is
// reported and the program ends normally.
int main(int argc, char** argv) {
  try {
    main_run(argc, argv);
  } catch (const std::exception& e) {
    out_line("");
    out_line("Error:");
    out_line("- " + err_module(e));
    out_line("- " + err_className(e));
    out_line("- " + std::string(e.what()));
    out_line("");
  } catch (...) {
    out_line("");
    out_line("Error:");
    out_line("- zavor");
    out_line("- unknown");
    out_line("- an error of unknown type");
    out_line("");
  }
  return 0;
}
