// One read of a SavedVariables file, for whole-process timing and peak
// memory next to lua5.4 (bench/compare-lua.sh):
//
//   ambervale-read-once full FILE     the reader (ParseLua), as svtool check
//   ambervale-read-once extract FILE  the poll's read: LoadSavedVariables
//   ambervale-read-once tokens FILE   the scalar tokenizer, the floor
//   ambervale-read-once bytes FILE    only the read of the file's bytes
//
// Exits 0 when the file was read, 1 otherwise (the message on stderr).

#include <cstdio>
#include <string>
#include <string_view>

#include "bench/lua_tokenizer.h"
#include "internal/base/file.h"
#include "internal/lua/luaparser.h"
#include "internal/watcherclient/sv.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ambervale-read-once full|extract|tokens|bytes FILE\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "extract") {
    auto sv = watcherclient::LoadSavedVariables(path, {.Retries = -1});
    if (!sv) std::fprintf(stderr, "%s\n", sv.error().message().c_str());
    return sv ? 0 : 1;
  }
  auto bytes = base::ReadFileBytes(path);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 1;
  }
  if (mode == "bytes") return 0;
  if (mode == "tokens") {
    bench::TokenCount count;
    const bool ok = bench::TokenizeLua(bytes->view(), count);
    std::printf("%llu tokens\n", static_cast<unsigned long long>(count.tokens + count.numberSum % 2));
    return ok ? 0 : 1;
  }
  auto globals = lua::ParseLua(bytes->view());
  if (!globals) std::fprintf(stderr, "%s\n", globals.error().message().c_str());
  return globals ? 0 : 1;
}
