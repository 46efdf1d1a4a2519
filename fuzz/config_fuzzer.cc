// Fuzz target: reading config.toml text never crashes, a setting read is
// written by the saver as text that reads back to the same settings, the
// poll interval of any settings read is a duration or an error, and the text
// with a UTF-8 byte-order mark in front reads exactly as the text does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/localfiles/config.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "config_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = localfiles::ParseConfig(input);
  if (!input.starts_with("\xEF\xBB\xBF")) {
    auto marked = localfiles::ParseConfig("\xEF\xBB\xBF" + std::string(input));
    if (marked.has_value() != cfg.has_value()) Fail("the byte-order mark changed whether the text reads");
    if (cfg && *marked != *cfg) Fail("the byte-order mark changed the settings read");
    if (!cfg && marked.error().message() != cfg.error().message()) {
      Fail("the byte-order mark changed the error: " + marked.error().message() + " / " + cfg.error().message());
    }
  }
  if (!cfg) {
    if (cfg.error().message().empty()) Fail("empty error message");
    return 0;
  }
  if (cfg->ServerURL.empty() || cfg->PollInterval.empty()) Fail("a default was not filled in");
  (void)cfg->PollDuration();

  auto text = localfiles::EncodeConfig(*cfg);
  if (!text) Fail("cannot write settings that were read: " + text.error().message());
  auto again = localfiles::ParseConfig(*text);
  if (!again) Fail("written settings do not read back: " + again.error().message() + "\n" + *text);
  if (*again != *cfg) Fail("settings changed in the round trip:\n" + *text);
  return 0;
}
