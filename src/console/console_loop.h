// The console loop, the prompt, the command entry with its prompt queue, the
// printing of lines other threads hand over, and the text menu.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Display lines that one DIM's threads handed over to the console.
struct TdimShow {
  std::string dimName;
  bool nuvBackSym = false;  // a NUV DIM whose replies are also shown in symbol form
  std::vector<std::string> lines;
};

// Takes the display lines every DIM has handed over, in list order.
std::vector<TdimShow> con_takeDimDisplays();
// The symbol form of a NUV reply line, "" when no symbol matches.
std::string con_reverseSymbols(const std::string& dimName, const std::string& line);

// Prints handed-over lines: " RX> [PROC] " + each report line of the
// background process, then " RX> " + each DIM line (with its symbol form in
// square brackets for a NUV DIM shown with symbols). Whatever the output flags say.
void con_printHandOvers(const std::vector<std::string>& procLines, const std::vector<TdimShow>& dims);

// The time stamp of the process clock and " > " (" UTC > " on UTC), no line end.
void con_showPrompt();
// Reads one whole line at the console with echo (the disclaimer, FINISH's
// question, the text menu); false once the input has ended and nothing came.
bool con_readLine(std::string& line);
// Handles one typed line (already tidied): "B " prefix, the prompt queue, the
// hand-over of SEND lines to a running background process, "NOSUB ".
void con_handleTypedLine(std::string line);
// Reads a line with the line editor and handles it; then, unless FINISH was
// confirmed, prints an empty line, the banner and the prompt.
void con_readCommand();
// One call of the text menu (shown only while the menu flag is set).
void con_textMenu();
extern std::string menuPath;

// Runs until FINISH is confirmed: a waiting key opens the command entry;
// while none waits, handed-over lines are printed and the loop waits for a
// key or the console's wake token (con_wakeToken), which every hand-over of
// lines to be shown raises.
void con_consoleLoop();
// How many times the loop has waited so far (its idle wake-ups), for tests.
uint64_t con_loopWaits();
