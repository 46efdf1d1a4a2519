/*
 * Pins the signing contract to exact bytes: Ed25519 results against the RFC 8032 vectors, the
 * canonical text line by line, and the way SignUpload joins body digest, text and signature. Keys
 * come from fixed seeds through KeyFromSeed, so every run signs with the same keys and signatures
 * can be compared byte for byte. The SignUpload checks rebuild the canonical text from the
 * returned digest and verify the signature over it, as a receiver would. Outside Windows, the last
 * test passes the same pieces to the openssl tool through files.
 */
#include "internal/watcher/signature.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "internal/base/hex.h"
#include "internal/testing/testing.h"

namespace watcher {
namespace {

// The result is dereferenced without a check, so pass only valid hex, such as the literals here or
// text made by HexEncode.
std::string Unhex(std::string_view hex) { return *base::HexDecode(hex); }

// Private key (seed + public key) from a 32-byte seed.
std::string KeyFromSeed(const std::string& seed) {
  // The next call goes straight to libsodium, which must be initialised before its other functions
  // are used. The signing tests get their key here, so this also precedes their signing calls.
  InitCrypto();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Reads exactly 32 bytes from the seed and checks no length, so callers must supply that many.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  // The 64 bytes of sk are the seed followed by the public key, which is why the tests take
  // key.substr(32) as the public key. The length is given because the bytes may include zeros.
  return std::string(reinterpret_cast<char*>(sk), sizeof sk);
}

const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SignatureTest, RFC8032Vectors) {
  struct Vector {
    // All four fields are hex text. The signatures are adjacent literals that join into 128
    // characters.
    std::string_view seed, publicKey, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc0"
       "27beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    std::string key = KeyFromSeed(Unhex(v.seed));
    // Checks the derived public key first, so a wrong key layout shows up here and not just as a
    // signature mismatch.
    EXPECT_EQ(base::HexEncode(key.substr(32)), v.publicKey);
    std::string sig = SignEd25519(key, Unhex(v.message));
    // Ed25519 uses no random input when signing, so the result can be compared with the listed
    // signature and need not merely verify.
    EXPECT_EQ(base::HexEncode(sig), v.signature);
    EXPECT_TRUE(VerifyEd25519(Unhex(v.publicKey), Unhex(v.message), sig));
  }
}

TEST(SignatureTest, CanonicalBytes) {
  // The digest goes in as upper case and is expected back as the lower-case kEmptySHA256, which
  // proves the conversion.
  std::string canonical = CanonicalUploadBytes(42, UploadType::kMarket, 1700000000, "0123456789abcdef0123456789abcdef",
                                               "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(canonical,
            "ambervale-upload-v1\n42\nmarket\n1700000000\n0123456789abcdef0123456789abcdef\n" + kEmptySHA256);
  // The lengths of the six lines plus the five line feeds between them, 138 in all; a line feed
  // after the digest would make it 139.
  EXPECT_EQ(canonical.size(), 19u + 2 + 6 + 10 + 32 + 64 + 5);
  // A negative timestamp is written as it stands, and an empty nonce and digest still keep their
  // lines, so the text has five line feeds here too.
  EXPECT_EQ(CanonicalUploadBytes(0, UploadType::kEvents, -5, "", ""), "ambervale-upload-v1\n0\nevents\n-5\n\n");
}

TEST(SignatureTest, UploadTypeTextsAndParsing) {
  const std::pair<UploadType, std::string_view> types[] = {
      {UploadType::kEvents, "events"}, {UploadType::kNames, "names"}, {UploadType::kMarket, "market"}};
  for (const auto& [type, text] : types) {
    EXPECT_EQ(UploadTypeText(type), text);
    // Compares the optional with a plain value: an empty optional is unequal to any type, so a
    // failed parse fails the check without being dereferenced.
    EXPECT_EQ(ParseUploadType(text), type) << text;
  }
  // Near misses in letter case, a missing last letter and outer spaces must all be refused, since
  // parsing neither folds case nor trims.
  for (std::string_view other : {"", "Events", "MARKET", "event", "names ", " names", "upload"}) {
    EXPECT_EQ(ParseUploadType(other), std::nullopt) << other;
  }
}

TEST(SignatureTest, SignUploadSignsTheCanonicalTextOfTheBodyDigest) {
  std::string key = KeyFromSeed(std::string(32, '\x07'));
  std::string publicKey = key.substr(32);
  const std::string body = R"({"format_version":1})";
  UploadSignature s = SignUpload(key, 7, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeeff", body);
  EXPECT_EQ(s.bodySHA256Hex, base::HexEncode(SHA256(body)));
  EXPECT_EQ(s.signatureHex.size(), 128u);
  EXPECT_EQ(s.signatureHex,
            SignUpload(key, 7, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeeff", body)
                .signatureHex);  // deterministic
  std::string canonical =
      CanonicalUploadBytes(7, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeeff", s.bodySHA256Hex);
  std::string sig = Unhex(s.signatureHex);
  EXPECT_TRUE(VerifyEd25519(publicKey, canonical, sig));
  // The signature covers the canonical text, which holds only the body's digest, so it must not
  // verify over the body itself.
  EXPECT_FALSE(VerifyEd25519(publicKey, body, sig));

  // Changing any single field breaks verification of the old signature.
  const std::string variants[] = {
      CanonicalUploadBytes(8, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeeff", s.bodySHA256Hex),
      CanonicalUploadBytes(7, UploadType::kNames, 1700000001, "00112233445566778899aabbccddeeff", s.bodySHA256Hex),
      CanonicalUploadBytes(7, UploadType::kEvents, 1700000002, "00112233445566778899aabbccddeeff", s.bodySHA256Hex),
      CanonicalUploadBytes(7, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeefe", s.bodySHA256Hex),
      CanonicalUploadBytes(7, UploadType::kEvents, 1700000001, "00112233445566778899aabbccddeeff",
                           base::HexEncode(SHA256(body + " "))),
  };
  // In turn the variants change the device ID from 7 to 8, the type, the timestamp by one second,
  // the last digit of the nonce, and the digest through one space added to the body.
  for (const auto& v : variants) EXPECT_FALSE(VerifyEd25519(publicKey, v, sig)) << v;

  // An empty body is digested like any other, and the one-character nonce is accepted because
  // signing does not validate it.
  UploadSignature market = SignUpload(key, 7, UploadType::kMarket, 1, "n", "");
  EXPECT_EQ(market.bodySHA256Hex, kEmptySHA256);
}

#ifndef _WIN32
// An independent implementation (the openssl tool) accepts our signatures.
TEST(SignatureTest, OpenSSLVerifiesSignUpload) {
  testing_util::TempDir dir;
  std::string key = KeyFromSeed(Unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"));
  // SubjectPublicKeyInfo for an Ed25519 key: fixed prefix, then the 32 bytes.
  testing_util::WriteFile(dir.path() / "pub.der", Unhex("302a300506032b6570032100") + key.substr(32));
  // The openssl check needs the digest from this result as well as the signature, because the
  // canonical text is rebuilt from it below.
  UploadSignature s = SignUpload(key, 123456789, UploadType::kNames, 1765689600, "ffeeddccbbaa99887766554433221100",
                                 R"({"format_version":1,"resolved_item_names":{"4":"Kupfererz"}})");
  testing_util::WriteFile(dir.path() / "canonical.txt",
                          CanonicalUploadBytes(123456789, UploadType::kNames, 1765689600,
                                               "ffeeddccbbaa99887766554433221100", s.bodySHA256Hex));
  testing_util::WriteFile(dir.path() / "sig.bin", Unhex(s.signatureHex));
  auto verify = [&](const std::string& file) {
    // With -rawin openssl takes the file as the message itself and not as a digest of it, matching
    // Ed25519 without pre-hashing. Each byte of the file therefore counts, including a stray line
    // feed at its end.
    return testing_util::RunProgram(
        "/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.Join("pub.der"), "-rawin",
                             "-in", dir.Join(file), "-sigfile", dir.Join("sig.bin")});
  };
  auto ok = verify("canonical.txt");
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Signature Verified Successfully"), std::string::npos) << ok.out;
  // Only the timestamp differs, by one second. The refusal shows that the success above depended
  // on the text and not just on a readable key and signature.
  testing_util::WriteFile(dir.path() / "tampered.txt",
                          CanonicalUploadBytes(123456789, UploadType::kNames, 1765689601,
                                               "ffeeddccbbaa99887766554433221100", s.bodySHA256Hex));
  EXPECT_NE(verify("tampered.txt").exitCode, 0);
}
#endif

}  // namespace
}  // namespace watcher
