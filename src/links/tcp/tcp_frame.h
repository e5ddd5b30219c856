// The TCP line frame: one command line on the wire is "<QSSTART>" + the
// Base64 text of the line + "<QSEND>" + CR LF. These functions hold no
// state and touch no socket, so the receive link and its tests share them.
#pragma once
#include <cstddef>
#include <string>

#include "common/text.h"

// The frame of one line.
std::string tcp_buildFrame(const std::string& line);

// The most characters the receiving side holds while it assembles frames:
// the first word (from word 1 on) beginning "BUFSIZE=" gives kilobytes
// (value shifted left by 10); a value below 1, not a number or no such word
// gives 204800.
size_t tcp_bufLimit(const TopArrOfAnsiString& rxParams);

// Adds one received line to the tail and takes every complete frame out of
// it: each frame's line, decoded from Base64, is appended to text followed
// by LF CR. An incomplete frame stays in the tail from its start marker on;
// text without a start marker stays whole; an empty frame gives no line,
// and a frame that starts again before its end marker is taken from the
// last start marker. When tail and line together are
// longer than limit, both are dropped and their length is returned (0 when
// nothing was dropped).
size_t tcp_assemble(std::string& tail, const std::string& line, size_t limit, std::string& text);
