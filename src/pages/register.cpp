#include "interp/interp.h"
#include "pages/pages.h"

void pages_registerCommands() {
  interp_addCommand("INFO", cmd_info);
  interp_addCommand("INFOPAGE", cmd_infoPage);
  interp_addCommand("MAN", cmd_man);
  interp_addCommand("REPORT", cmd_report);
  // Every keyword group gets the help text whose title begins with the
  // group's first keyword; the last keyword of a group is always a command.
  for (const auto& e : interp_commandTable())
    for (const auto& title : pages_helpTitles())
      if (title.substr(0, title.find('/')) == e.keywords.front()) {
        const std::string& text = pages_helpText(title);
        if (!text.empty()) interp_setHelp(e.keywords.back(), text);
      }
}
