// Program start: command-line options, banner, start-up with the start-up
// file and the safety-disclaimer gate.
#pragma once
#include <string>
#include <vector>

#include "common/text.h"

extern TopArrOfAnsiString osParams;  // command-line parameters, upper-cased
extern int logoSeconds;              // seconds the start-up picture shows; 0: none
extern bool helpOnly;                // the command-line help was shown: the program ends

extern const char* const kCmdLineHelp;
extern const char* const kDisclaimerText;      // the framed safety block
extern const char* const kDisclaimerQuestion;  // the closing request
extern const char* const kNoWarrantyText;

// The six banner lines.
void con_showBanner();
// Reads the parameters (1..n, as given), may show the help, set logoSeconds or wait.
void con_parseCommandLine(const std::vector<std::string>& params);
// "...waiting n seconds..." and one "...zavor... i" line a second, at most 180.
void con_waitSeconds(int64_t n);
// The name the silent-start test reads: the path upper-cased, cut before its last ".".
std::string con_silentStartName(const std::string& path);
// The executable's file name without its extension.
std::string con_applicationName(const std::string& path);
// Prepares the globals, runs zavor.ini and applies the disclaimer gate.
void main_startUp();
// Prints the disclaimer, reads one line and sets disclaimerReply.
void con_askDisclaimer();
// Releases the DIM list (at a refused start and at the stop).
void main_releaseDimList();
