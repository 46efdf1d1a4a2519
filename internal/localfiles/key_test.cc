/*
 * Exercises the device key file from creation to logging: an identity is generated, saved, loaded
 * back and put into a log line. Most tests build on one fixed identity and write into their own
 * temporary directory, so they share nothing on disk. Saving is checked down to the exact bytes,
 * and loading is checked for what it tolerates as well as what it refuses. Two rules run through
 * the tests: the public key must belong to the private key, and private key text must not reach
 * messages or logs.
 */
#include "internal/localfiles/key.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// A fixed, valid key pair (seed 9d61…, RFC 8032 test 1).
constexpr std::string_view kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 128 hex digits for 64 bytes: the first 64 digits are the seed, the last 64 repeat kPublic. The
// match between the two keys depends on that second half.
constexpr std::string_view kPrivate =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Leaves Version unset, although the saved file is expected to show version 1.
DeviceIdentity Fixed() {
  DeviceIdentity id;
  id.DeviceID = 42;
  id.DeviceName = "Wohnzimmer-PC";
  id.PublicKey = std::string(kPublic);
  id.PrivateKey = std::string(kPrivate);
  id.CoupledAt = *base::Time::ParseRFC3339("2026-12-14T05:47:58.5Z");
  return id;
}

TEST(KeyTest, GeneratedIdentityIsValidButNotCoupled) {
  auto id = GenerateIdentity();
  ASSERT_OK(id);
  EXPECT_EQ(id->Version, 1);
  EXPECT_EQ(id->PublicKey.size(), 64u);
  EXPECT_EQ(id->PrivateKey.size(), 128u);
  // The private key's second half, from digit 64 on, is the public key itself.
  EXPECT_EQ(id->PrivateKey.substr(64), id->PublicKey);
  EXPECT_EQ(id->DeviceID, 0u);
  EXPECT_TRUE(id->CoupledAt.IsZero());
  EXPECT_FALSE(id->IsCoupled());
  EXPECT_OK(id->Ed25519PrivateKey());
  // A second call must give another key, so a generator returning a constant fails here.
  EXPECT_NE(GenerateIdentity()->PrivateKey, id->PrivateKey);
}

TEST(KeyTest, SaveWritesExactLayoutAndLoadsBack) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  DeviceIdentity id = Fixed();
  ASSERT_OK(SaveIdentity(path, id));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"device_id\": 42,\n"
            "  \"device_name\": \"Wohnzimmer-PC\",\n"
            "  \"public_key\": \"" +
                std::string(kPublic) +
                "\",\n"
                "  \"private_key\": \"" +
                std::string(kPrivate) +
                "\",\n"
                "  \"coupled_at\": \"2026-12-14T05:47:58.5Z\"\n"
                "}\n");
#ifndef _WIN32
  // After a save both the file and its directory are open to their owner alone. Windows has no
  // such mode bits, hence the guard.
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
  EXPECT_EQ(base::Stat(dir.path().string())->mode, 0700u);
#endif
  auto [loaded, found] = LoadIdentity(path);
  ASSERT_OK(loaded);
  EXPECT_TRUE(found);
  EXPECT_EQ(loaded->Version, 1);
  EXPECT_EQ(loaded->DeviceID, 42u);
  EXPECT_EQ(loaded->DeviceName, "Wohnzimmer-PC");
  EXPECT_EQ(loaded->PrivateKey, kPrivate);
  EXPECT_EQ(loaded->CoupledAt, id.CoupledAt);
  EXPECT_TRUE(loaded->IsCoupled());

  // A never-coupled identity stores the zero time and reads it back.
  DeviceIdentity fresh = *GenerateIdentity();
  // Loading refuses version 0, so reading back 1 below proves that saving wrote the current
  // version over this value.
  fresh.Version = 0;
  ASSERT_OK(SaveIdentity(path, fresh));
  EXPECT_NE(ReadFile(path).find("\"coupled_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  auto again = LoadIdentity(path).record;
  ASSERT_OK(again);
  EXPECT_TRUE(again->CoupledAt.IsZero());
  EXPECT_EQ(again->Version, 1);
}

TEST(KeyTest, MissingFileIsNotAnError) {
  TempDir dir;
  auto [id, found] = LoadIdentity(dir.Join("device.key"));
  ASSERT_OK(id);
  EXPECT_FALSE(found);
  EXPECT_FALSE(id->IsCoupled());
}

TEST(KeyTest, LoadRefusesBadFiles) {
  std::string pub(kPublic), priv(kPrivate);
  // Puts a valid version in front, so that a case gets past the version check and fails on the
  // field it is about.
  auto file = [](std::string_view fields) { return "{\"version\": 1, " + std::string(fields) + "}"; };
  struct Case {
    std::string text;
    std::string error;  // after the path
  };
  // Each bad file differs from a valid one in one respect. 18446744073709551616 is 2^64, one more
  // than a uint64_t holds; dropping two hex digits leaves a key one byte short, 63 or 31 bytes; 64
  // times 'a' has the right length and fails only the comparison with the private key. The file
  // cut off inside private_key checks that a parse error does not quote the key.
  const Case cases[] = {
      {"not json", "parse key file "},
      {"{\"version\": 1, \"private_key\": \"" + priv.substr(0, 40), "parse key file "},
      {"{\"version\": 2}", "unsupported key file version 2 (want 1)"},
      {"{}", "unsupported key file version 0 (want 1)"},
      {file("\"device_id\": -1"), "parse key file "},
      {file("\"device_id\": 18446744073709551616"), "parse key file "},
      {file("\"coupled_at\": \"yesterday\""), "parse key file "},
      // Readable, but its UTC form (year -1) could not be written back.
      {file("\"coupled_at\": \"0000-01-01T00:30:00+01:00\""),
       "coupled_at: 0000-01-01T00:30:00+01:00 is out of range in UTC"},
      {file("\"public_key\": \"" + pub + "\", \"private_key\": \"" + priv.substr(2) + "\""),
       "private_key must be 64 bytes hex"},
      {file("\"public_key\": \"" + pub.substr(2) + "\", \"private_key\": \"" + priv + "\""),
       "public_key must be 32 bytes hex"},
      {file("\"public_key\": \"" + std::string(64, 'a') + "\", \"private_key\": \"" + priv + "\""),
       "public_key does not match private_key"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Join("device.key");
    WriteFile(path, c.text);
    auto [id, found] = LoadIdentity(path);
    // Stops the test if a value came back, since error() below may be called only on a failed
    // result.
    ASSERT_FALSE(id) << c.text;
    EXPECT_TRUE(found);
    EXPECT_NE(id.error().message().find(c.error), std::string::npos) << id.error().message();
    if (c.error.starts_with("parse")) {
      EXPECT_NE(id.error().message().find(path), std::string::npos);
    }
    // These two endings pick out the three key material cases, whose message is checked with its
    // prefix and path.
    if (c.error.ends_with("hex") || c.error.ends_with("private_key")) {
      EXPECT_THAT(id, IsErrorWith("invalid key material in " + path + ": " + c.error));
    }
    // Key material never appears in a message.
    EXPECT_EQ(id.error().message().find(priv.substr(0, 16)), std::string::npos) << id.error().message();
  }
}

// Upper-case hex, spaces around the digits and an unknown member are all accepted. The file has no
// coupled_at, yet the identity counts as coupled.
TEST(KeyTest, HandEditedKeysAreAccepted) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  std::string upper(kPublic);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteFile(path, "{\"version\":1,\"device_id\":7,\"public_key\":\"  " + upper + " \",\"private_key\":\" " +
                      std::string(kPrivate) + "\",\"Unknown\":true}");
  auto id = LoadIdentity(path).record;
  ASSERT_OK(id);
  EXPECT_TRUE(id->IsCoupled());
  EXPECT_EQ(id->Ed25519PrivateKey()->size(), 64u);
}

TEST(KeyTest, SaveRefusesMismatchingKeysAndLeavesTheFile) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  ASSERT_OK(SaveIdentity(path, Fixed()));
  std::string before = ReadFile(path);
  DeviceIdentity bad = Fixed();
  // Well-formed hex of the right length, so the refusal comes from the mismatch and not from the
  // length check.
  bad.PublicKey = std::string(64, 'b');
  EXPECT_THAT(SaveIdentity(path, bad),
              IsError("refusing to save invalid identity: public_key does not match private_key"));
  EXPECT_EQ(ReadFile(path), before);
  // The device ID is still 42 here: an ID alone does not make an identity coupled, its keys must
  // match too.
  EXPECT_FALSE(bad.IsCoupled());
}

TEST(KeyTest, LogValueShowsOnlyPublicFacts) {
  auto sink = std::make_shared<base::StringSink>();
  base::Logger log(sink, base::Level::kInfo);
  log.Info("identity", {{"identity", Fixed().LogValue()}});
  std::string line = sink->contents();
  // The closing brace right after the public key shows that no further member follows it.
  EXPECT_NE(line.find("\"identity\":{\"device_id\":42,\"device_name\":\"Wohnzimmer-PC\",\"public_key\":\"" +
                      std::string(kPublic) + "\"}"),
            std::string::npos)
      << line;
  // Searches for the seed half alone. The other half is the public key, which the line rightly
  // contains, and a search for all 128 digits would miss a leaked seed.
  EXPECT_EQ(line.find(kPrivate.substr(0, 64)), std::string::npos);
  EXPECT_EQ(line.find("coupled_at"), std::string::npos);
  EXPECT_EQ(line.find("version"), std::string::npos);
}

}  // namespace
}  // namespace localfiles
