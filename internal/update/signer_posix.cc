// No Authenticode outside Windows: an ELF program carries no signature that
// the signer check could compare, so it counts as not signed. Anything else
// (a Windows program looked at from here) cannot be checked and is an error,
// rather than a pretended answer.
#include <string_view>

#include "internal/base/file.h"
#include "internal/update/signer.h"

namespace update {

namespace {

[[nodiscard]] base::Status requireELF(const std::string& program) {
  base::Result<base::File> file = base::File::OpenForRead(program);
  if (!file) return std::unexpected(base::Wrapf(file.error(), "signer of {}", program));
  char magic[4] = {};
  base::Result<size_t> got = file->Read(magic, sizeof magic);
  if (!got) return std::unexpected(base::Wrapf(got.error(), "signer of {}", program));
  if (std::string_view(magic, *got) !=
      "\x7f"
      "ELF") {
    return std::unexpected(
        base::Error("signer of " + program + ": an Authenticode signature can be checked on Windows only"));
  }
  return base::Ok();
}

}  // namespace

[[nodiscard]] base::Result<std::optional<std::string>> SignerThumbprint(const std::string& program) {
  if (base::Status elf = requireELF(program); !elf) return std::unexpected(elf.error());
  return std::nullopt;
}

[[nodiscard]] base::Result<SignerCheck> CheckSameSigner(const std::string& runningExe, const std::string& /*setup*/) {
  if (base::Status elf = requireELF(runningExe); !elf) return std::unexpected(elf.error());
  return SignerCheck{};
}

}  // namespace update
