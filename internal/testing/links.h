// Making links in tests, where the platform lets an unprivileged process.
#pragma once

#include <filesystem>

namespace testing_util {

// Makes `link` a link to the directory `target`: a symbolic link, or on
// Windows, where creating one takes a privilege or developer mode, a
// junction. False when the platform refuses both or makes a link that does
// not lead to the target; the test should then skip.
bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace testing_util
