// The information catalogue, for the commands of this module and its tests.
#pragma once
#include <string>
#include <vector>

struct TinfoPage {
  const char* title;  // after "Info: "
  bool prefix;        // keys match a request that begins with them
  std::vector<const char*> keys;
};

// Every page in lookup order.
const std::vector<TinfoPage>& info_pages();
// The page's text ("" when its file is missing).
const std::string& info_textOfPage(const TinfoPage& page);
