/*
 * Makes the directory link as a symbolic link and reports a refusal as false instead of throwing.
 */
#include <system_error>

#include "internal/testing/links.h"

namespace testing_util {

bool MakeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

}  // namespace testing_util
