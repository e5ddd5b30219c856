#pragma once
#include <string>
#include <vector>

// Attaches this module's command handlers to the dispatcher's keyword table
// and installs every command's help text.
void pages_registerCommands();

// The page text for a key ("" when no key matches): the name is upper-cased,
// the keys are tried in catalogue order, each whole or as a beginning.
void info_pageText(std::string& text, const std::string& pageName);
std::string info_pageText(const std::string& pageName);

// The help texts by title ("FINISH/END/QUIT/EXIT", "commands", "DIMRECEIVE/REC", ...).
const std::vector<std::string>& pages_helpTitles();
// The help text with that title ("" when none).
const std::string& pages_helpText(const std::string& title);

// Default name lists of INFOPAGE and MAN.
const std::vector<std::string>& pages_defaultInfoList();
const std::vector<std::string>& pages_defaultManList();

// REPORT (REP).
void cmd_report(std::string& result, std::vector<std::string>& words);

// INFO, INFOPAGE and MAN.
void cmd_info(std::string& result, std::vector<std::string>& words);
void cmd_infoPage(std::string& result, std::vector<std::string>& words);
void cmd_man(std::string& result, std::vector<std::string>& words);
