// The NUVprotocol command table: one complete frame template per command word.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "common/text.h"

// One command template: the command word (upper case) and the whole frame,
// start byte to stop byte, with lengthByte and check 0 and the command's
// nibbleCount, opcode, sender, receiver and fixed payload.
struct TNUVcmdEncode {
  std::string name;
  TopArrOfByte bytes;
};

constexpr size_t kNuvCmdCount = 89;

// The 89 templates in table order. Several rows share one frame (the device
// tells a block by its own kind); a command word selects the first row whose
// name equals it.
extern const std::array<TNUVcmdEncode, kNuvCmdCount> nuvCmdEncodeTable;

// Row of the first entry whose name equals word exactly, or -1.
int32_t nuv_cmdIndexOf(const std::string& word);
