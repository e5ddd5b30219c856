// File helpers with the program's "Err." texts, the file name as passed:
//   Err.1: file "name" not found.
//   Err.2: file "name" read error.   /   Err.2: file "name" write error.
//   Err.3: file "name" I/O error.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Largest file the readers take whole.
constexpr size_t kFileReadMax = size_t(64) << 20;

// Reads the whole file, bytes unchanged. On failure returns false and sets err.
// Only regular files are read (a FIFO, a device or a directory is the Err.3
// text, without waiting for a writer), and at most kFileReadMax bytes (a
// longer file is the Err.2 text).
bool file_readAll(const std::string& path, std::string& data, std::string& err);

// A file's bytes read whole into memory of their own: a large file gets a
// mapping in huge pages where the system has them, which takes far fewer
// page faults than a heap block of its size (reading a long macro file is
// then little more than copying it). Neither copied nor moved.
class TfileData {
 public:
  TfileData() = default;
  ~TfileData();
  TfileData(const TfileData&) = delete;
  TfileData& operator=(const TfileData&) = delete;

  std::string_view view() const { return {bytes_, size_}; }
  // Holds text instead (bytes that come from elsewhere than a file).
  void adopt(std::string text);
  void clear();

  // The reader's side: room for n bytes keeping those read so far, the
  // read's end at n bytes, and letting go after a failure.
  char* grow(size_t n);
  void fit(size_t n);
  void drop();

 private:
  char* map_ = nullptr;  // the mapping, when the bytes have one
  size_t mapped_ = 0;
  const char* bytes_ = nullptr;
  size_t size_ = 0;
  std::string small_;    // the bytes of a small file
};
// As file_readAll, into data.
bool file_readData(const std::string& path, TfileData& data, std::string& err);
// The last maxBytes bytes of the regular file at path (links followed), or
// all of it when it is shorter, whatever its size; whole (when given) tells
// whether data starts at the file's start, and data has room for spare more
// bytes behind them (so the caller can add to them without a copy). Fails
// as file_readAll does for a missing file, one that cannot be opened or is
// not a regular file.
bool file_readTail(const std::string& path, size_t maxBytes, std::string& data, std::string& err,
                   bool* whole = nullptr, size_t spare = 0);
// Writes data to the file named by path, never replacing what the name stands
// for: symbolic links are followed; a regular or a missing file is written to a
// temporary file beside the link's target and renamed into place (a failure
// part way never loses the old content), an existing one keeping its mode and
// owner (mode is for a new file; an owner-only mode such as 0600 also takes
// group and other rights from an existing file). An existing regular file
// that no temporary can replace (no right to make one in its folder, no room
// for a second copy, an owner a new file cannot be given) is rewritten in
// place without being cut first: a failure leaves its old text as it was,
// or the error text says which bytes hold the new text (see writeInPlace).
// A character device or a FIFO is written through (a FIFO without a reader
// is refused); a folder or a block device is refused with the Err.3 text.
bool file_writeAtomic(const std::string& path, const std::string& data, std::string& err, int mode = 0644);
bool file_exists(const std::string& path);
// Path as shown to the operator: absolute paths stay, relative ones are joined
// to the current directory with one "/".
std::string file_shownPath(const std::string& path);
// The current directory and path joined with exactly one "/" between them,
// an absolute path as well (the header line of a loaded source).
std::string file_joinedPath(const std::string& path);
// The current directory with a trailing "/".
std::string file_currentDir();

// The file's lines, each followed by LF (CR LF, LF and a lone CR end a line).
// False with the error text in text.
bool file_readText(const std::string& fileName, std::string& text);
// Writes text and one LF as file_writeAtomic does. False with the error text in errMsg.
bool file_writeText(const std::string& fileName, const std::string& text, std::string& errMsg);
