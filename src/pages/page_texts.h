// The embedded text files of src/pages/texts (generated at build time).
#pragma once
#include <cstddef>

struct TembeddedText {
  const char* group;  // "help" or "info"
  const char* name;   // file name without ".txt"
  const char* data;
  size_t size;
};

extern const TembeddedText kEmbeddedTexts[];
extern const size_t kEmbeddedTextCount;
