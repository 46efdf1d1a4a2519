// Authenticode through the system: the running program's signer comes from
// its embedded PKCS #7 signature (CryptQueryObject, the first signer's
// certificate found by issuer and serial number); the setup must pass
// WinVerifyTrust with the generic verify action, and the certificate that
// WinVerifyTrust verified it with is compared with the running program's.
// Revocation is not checked (WTD_REVOKE_NONE, and no URL is fetched): the
// check works offline and never waits for the network.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <sodium.h>

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/syserror.h"
#include "internal/base/wide.h"
#include "internal/update/signer.h"

namespace update {

namespace {

// The SHA-256 of a certificate's encoded form: its thumbprint.
std::string thumbprintOf(const CERT_CONTEXT* cert) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, cert->pbCertEncoded, cert->cbCertEncoded);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hresultText(LONG code) { return fmt::format("0x{:08x}", static_cast<unsigned long>(code)); }

// WinVerifyTrust's state, closed when it goes.
class TrustState {
 public:
  explicit TrustState(const std::wstring& path) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

  LONG Verify() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }
  // The certificate of the primary signer that Verify checked, or null.
  const CERT_CONTEXT* Signer() const {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0) return nullptr;
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    return cert != nullptr ? cert->pCert : nullptr;
  }

 private:
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
};

}  // namespace

[[nodiscard]] base::Result<std::optional<std::string>> SignerThumbprint(const std::string& program) {
  const std::wstring path = base::Widen(program);
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr)) {
    const DWORD code = GetLastError();
    // A file without a signature, or no program at all, is not signed.
    if (static_cast<HRESULT>(code) == CRYPT_E_NO_MATCH) {
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(base::SystemErrorf("signer of {}", program));
      }
      return std::nullopt;
    }
    return std::unexpected(base::SystemError(fmt::format("signer of {}", program), base::WindowsError(code)));
  }
  std::optional<std::string> thumbprint;
  DWORD size = 0;
  if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::string buffer(size, '\0');
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
      const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
      CERT_INFO wanted{};
      wanted.Issuer = info->Issuer;
      wanted.SerialNumber = info->SerialNumber;
      if (const CERT_CONTEXT* cert =
              CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
        thumbprint = thumbprintOf(cert);
        CertFreeCertificateContext(cert);
      }
    }
  }
  CryptMsgClose(message);
  CertCloseStore(store, 0);
  if (!thumbprint)
    return std::unexpected(base::Error("signer of " + program + ": its certificate is not in the signature"));
  return thumbprint;
}

[[nodiscard]] base::Result<SignerCheck> CheckSameSigner(const std::string& runningExe, const std::string& setup) {
  base::Result<std::optional<std::string>> running = SignerThumbprint(runningExe);
  if (!running) return std::unexpected(running.error());
  if (!*running) return SignerCheck{};

  const std::wstring path = base::Widen(setup);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(base::SystemErrorf("signer of {}", setup));
  }
  TrustState trust(path);
  const LONG verdict = trust.Verify();
  if (verdict == TRUST_E_NOSIGNATURE) {
    return std::unexpected(base::Error::WithCause(setup + " is not signed", ErrNotSameSigner()));
  }
  if (verdict != ERROR_SUCCESS) {
    return std::unexpected(base::Error::WithCause(
        fmt::format("the signature of {} does not hold ({})", setup, hresultText(verdict)), ErrNotSameSigner()));
  }
  const CERT_CONTEXT* signer = trust.Signer();
  if (signer == nullptr) {
    return std::unexpected(
        base::Error::WithCause(setup + ": the verified signature names no certificate", ErrNotSameSigner()));
  }
  const std::string thumbprint = thumbprintOf(signer);
  if (thumbprint != **running) {
    return std::unexpected(
        base::Error::WithCause(fmt::format("{} is signed with another certificate ({}, the running program's is {})",
                                           setup, thumbprint, **running),
                               ErrNotSameSigner()));
  }
  return SignerCheck{.RunningSigned = true, .Thumbprint = thumbprint};
}

}  // namespace update
