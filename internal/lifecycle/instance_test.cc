// The single-instance lock and the background-build test, on both platforms.
#include "internal/lifecycle/instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

// A lock name of its own per test, so parallel test programs and a watcher
// running on the machine never meet.
std::string UniqueName(std::string_view test) {
  testing_util::TempDir unique;
  return "Local\\AmbervaleWatcherTest-" + std::string(test) + "-" + unique.path().filename().string();
}

TEST(InstanceLockTest, SecondAcquireRefusedUntilReleased) {
  const std::string name = UniqueName("second");
  EXPECT_FALSE(isInstanceRunning(name));

  auto first = acquireInstanceLock(name);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(isInstanceRunning(name));
  // The probe takes nothing: asking again still finds the holder.
  EXPECT_TRUE(isInstanceRunning(name));

  auto second = acquireInstanceLock(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrInstanceRunning()));
  EXPECT_EQ(second.error().message(), "another ambervale-watcher instance is already running");
  // Another name is another lock.
  auto other = acquireInstanceLock(name + "-other");
  ASSERT_TRUE(other.has_value()) << other.error().message();

  ASSERT_TRUE((*first)->Release().has_value());
  ASSERT_TRUE((*first)->Release().has_value());  // a second release does nothing
  EXPECT_FALSE(isInstanceRunning(name));
  auto again = acquireInstanceLock(name);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(isInstanceRunning(name));
  again->reset();  // the destructor releases too
  EXPECT_FALSE(isInstanceRunning(name));
}

TEST(InstanceLockTest, NameWithNulIsAnError) {
  const std::string name("Local\\Ambervale\0Watcher", 23);
  auto lock = acquireInstanceLock(name);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().Is(ErrInstanceRunning()));
  EXPECT_NE(lock.error().message().find("encode"), std::string::npos) << lock.error().message();
  EXPECT_FALSE(isInstanceRunning(name));
}

// A PE image as small as the reader accepts: DOS header, signature, COFF
// header and an optional header of `optionalSize` bytes.
std::string FakePE(uint16_t magic, uint16_t subsystem, uint16_t optionalSize = 240) {
  std::string image(0x80 + 24 + optionalSize, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = static_cast<char>(0x80);
  image.replace(0x80, 4, std::string("PE\0\0", 4));
  image[0x80 + 4 + 16] = static_cast<char>(optionalSize & 0xFF);
  image[0x80 + 4 + 17] = static_cast<char>(optionalSize >> 8);
  const size_t opt = 0x80 + 24;
  if (optionalSize >= 2) {
    image[opt] = static_cast<char>(magic & 0xFF);
    image[opt + 1] = static_cast<char>(magic >> 8);
  }
  if (optionalSize >= 70) {
    image[opt + 68] = static_cast<char>(subsystem & 0xFF);
    image[opt + 69] = static_cast<char>(subsystem >> 8);
  }
  return image;
}

TEST(PESubsystemTest, ReadsTheOptionalHeader) {
  testing_util::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint16_t> want;
  } cases[] = {
      {"pe32plus-gui", FakePE(0x20B, 2), 2},
      {"pe32-gui", FakePE(0x10B, 2), 2},
      {"pe32plus-console", FakePE(0x20B, 3), 3},
      {"no-optional-header", FakePE(0x20B, 2, 0), std::nullopt},
      {"short-optional-header", FakePE(0x20B, 2, 68), std::nullopt},
      {"rom-image-magic", FakePE(0x107, 2), std::nullopt},
      {"truncated", FakePE(0x20B, 2).substr(0, 0x80 + 24 + 60), std::nullopt},
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(100, '\0'),
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / c.name;
    testing_util::WriteFile(path, c.bytes);
    EXPECT_EQ(peSubsystem(base::PathToUTF8(path)), c.want);
  }
  EXPECT_EQ(peSubsystem(base::PathToUTF8(dir / "missing")), std::nullopt);
}

TEST(BackgroundBuildTest, FlavourOrSubsystem) {
  // This test program is a console program (or no PE image at all), so only
  // the flavour can make it the background build.
  ASSERT_FALSE(isWindowsGUISubsystem());
  struct Case {
    const char* flavor;
    bool want;
  } cases[] = {{"bg", true}, {" BG \t", true}, {"Bg", true}, {"", false}, {"bgx", false}, {"b g", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavor);
    EXPECT_EQ(detectBackgroundBuild(c.flavor), c.want);
  }
}

}  // namespace
}  // namespace lifecycle
