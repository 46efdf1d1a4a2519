// Whether a downloaded setup comes from the same publisher as the running
// program: on Windows its Authenticode signature must hold (WinVerifyTrust)
// and be made with the very certificate that signed the running program,
// compared by the certificate's SHA-256 thumbprint. A running program that
// is not signed has nothing to compare with: the check is skipped (the
// manifest's size and SHA-256 still bind the file) and the caller says so in
// its log. Systems other than Windows have no Authenticode: there every
// program counts as not signed.
//
//   auto signer = update::CheckSameSigner(*self, setupPath);
//   if (!signer) refuse(signer.error());          // err.Is(update::ErrNotSameSigner())
//   else if (!signer->RunningSigned) log("not signed, signer check skipped");
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace update {

struct SignerCheck {
  bool RunningSigned = false;  // the running program is signed, and the setup by the same certificate
  std::string Thumbprint;      // that certificate's SHA-256 (lower-case hex); empty when not signed
};

// The setup's signature is missing, does not hold, or was made with another
// certificate than the running program's; the error's message says which.
const base::Error& ErrNotSameSigner();

// The SHA-256 thumbprint (lower-case hex) of the certificate that signed
// program, or nullopt when it carries no Authenticode signature. The
// signature itself is not verified here.
[[nodiscard]] base::Result<std::optional<std::string>> SignerThumbprint(const std::string& program);

// See above. Revocation is not checked (the check works offline, and a
// revoked certificate would also have signed the running program).
[[nodiscard]] base::Result<SignerCheck> CheckSameSigner(const std::string& runningExe, const std::string& setup);

}  // namespace update
