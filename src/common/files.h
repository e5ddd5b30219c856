// File helpers with the program's "Err." texts: "Err.1 file "name" not found",
// "Err.2 ..." read or write error, "Err.3 ..." I/O error.
#pragma once
#include <string>
#include <vector>

// Reads the whole file. On failure returns false and sets err.
bool file_readAll(const std::string& path, std::string& data, std::string& err);
// Writes data to a temporary file beside path and renames it into place.
bool file_writeAtomic(const std::string& path, const std::string& data, std::string& err, int mode = 0644);
bool file_exists(const std::string& path);
// Path as shown to the operator: absolute paths stay, relative ones are joined
// to the current directory.
std::string file_shownPath(const std::string& path);
std::string file_currentDir();
