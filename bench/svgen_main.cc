// ambervale-svgen FILE: writes the benchmarks' generated AmberVale.lua.

#include <cstdio>
#include <string>

#include "bench/sv_generator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: ambervale-svgen FILE\n", stderr);
    return 2;
  }
  const std::string text = ambervale_bench::GenerateSavedVariables();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
