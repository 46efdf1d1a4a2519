#include "internal/testing/testing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/paths.h"

namespace testing_util {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        base / ("ambervale-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // Resolve symbolic links (for example a temporary directory that is a
      // link) so that tests can compare paths textually.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory in " << base;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Restore permissions that a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code perm_ec;
    if (it->is_directory(perm_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const {
  return base::PathToUTF8(path_ / base::PathFromUTF8(name));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

fs::path BuiltProgram(std::string_view name) {
  std::string file(name);
#ifdef _WIN32
  file += ".exe";
#endif
  if (const char* dir = std::getenv("AMBERVALE_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / file;
  }
  return fs::current_path() / file;
}

}  // namespace testing_util
