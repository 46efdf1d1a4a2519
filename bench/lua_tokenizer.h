// The floor the SavedVariables reader is measured against: a plain scalar
// tokenizer of the same Lua that steps over blanks, comments, strings,
// names and punctuation and converts every number, building nothing. Not a
// reader: it checks no grammar and decodes no escapes. Benchmarks only.
#pragma once

#include <cstdint>
#include <string_view>

namespace bench {

struct TokenCount {
  uint64_t tokens = 0;
  uint64_t numberSum = 0;  // the converted numbers, so that no conversion is left out
};

// Tokenizes data; false for a byte that starts no token or an unterminated
// string.
bool TokenizeLua(std::string_view data, TokenCount& out);

}  // namespace bench
