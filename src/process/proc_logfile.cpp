// Writing the data-log files that the background process saves.
#include "common/files.h"
#include "process/process_internal.h"

void proc_mainThread_saveLogFile(std::string& err, const std::string& newText, const std::string& fileName,
                                 int32_t maxKB) {
  err.clear();
  std::string text;
  if (!file_readText(fileName, text)) text.clear();
  text += newText;
  const size_t cap = maxKB > 0 ? static_cast<size_t>(maxKB) * 1024u : 0u;
  if (text.size() > cap) text.erase(0, text.size() - cap);
  // Written whole beside the old file and renamed into place; owner-only,
  // since transmit logs hold lines before they are enciphered.
  std::string writeErr;
  if (!file_writeAtomic(fileName, text + "\n", writeErr, 0600))
    err = "\"" + fileName + "\" error: " + writeErr;
}
