/*
 * Implements the helpers the test programs share and lets a test program serve as its own child
 * process. An initializer at namespace scope reads the role variable before main: without a role
 * it installs the watchdog, a built-in role is acted out and ends the process, and any other role
 * is left to DefineChildRole, with UnknownRole as the fallback once the tests start. ReadFile,
 * WriteFile and RunProgram record a failure in the current test and return, so a test goes on with
 * empty or default results.
 */
#include "internal/testing/testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/process.h"

#include "internal/base/paths.h"
#include "internal/testing/watchdog.h"

namespace testing_util {

namespace fs = std::filesystem;

namespace {

constexpr char kChildRoleVar[] = "AMBERVALE_TESTING_CHILD";

std::string ReadStdin() {
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

// Flushes each time, because stdout to a pipe is buffered in full: the parent sees text at once,
// and writes to both streams keep their order.
void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

[[noreturn]] void WaitToBeStopped() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The exit code of the built-in role `role`, or nullopt when it is not one.
std::optional<int> ActOut(std::string_view role) {
  const std::vector<std::string> args = ProgramArguments();
  // "lines" stays in text mode so that its output carries the platform's own line ends.
  if (role != "lines") SetBinaryStdio();
  if (role == "args") {
    for (const auto& a : args) Print(stdout, "[" + a + "]\n");
    return 0;
  }
  if (role == "echo") {
    const std::string data = ReadStdin();
    // Output larger than a pipe's buffer on both streams at once: a parent
    // that reads them one after the other would hang here.
    Print(stdout, data);
    Print(stderr, data);
    return 0;
  }
  // A role with the wrong number of arguments matches no branch, falls through to nullopt and is
  // treated as unknown.
  if (role == "env" && args.size() == 1) {
    Print(stdout, base::LookupEnv(args[0]).value_or("<unset>"));
    return 0;
  }
  if (role == "exit" && args.size() == 1) return std::atoi(args[0].c_str());
  if (role == "lines") {
    std::printf("a\nb\n");
    std::fprintf(stderr, "c\n");
    return 0;
  }
  if (role == "interleave") {
    Print(stdout, "out 1\n");
    Print(stderr, "err 1\n");
    Print(stdout, "out 2\n");
    return 0;
  }
  if (role == "ready" && args.size() == 1) {
    Print(stdout, "starting\n");
    Print(stdout, "ready " + args[0] + "\n");
    // Does not return, so control cannot reach the "sleep" check below.
    WaitToBeStopped();
  }
  if (role == "sleep") WaitToBeStopped();
  return std::nullopt;
}

// _Exit runs no static destructors or atexit handlers, which suits a call made while static
// objects are still being constructed. It need not flush stdio either, hence the explicit flushes.
[[noreturn]] void ExitChild(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Ends a child whose role neither the library nor the test program defines,
// before its first test. It is checked then, not earlier, because a test
// program's own roles (DefineChildRole) may be defined after the library's
// check has run.
class UnknownRole : public ::testing::Environment {
 public:
  explicit UnknownRole(std::string role) : role_(std::move(role)) {}
  void SetUp() override {
    std::fprintf(stderr, "unknown child role %s\n", role_.c_str());
    ExitChild(99);
  }

 private:
  std::string role_;
};

// Runs before main when this program was started as a child.
[[maybe_unused]] const bool kIsChild = [] {
  const char* role = std::getenv(kChildRoleVar);
  if (role == nullptr || *role == '\0') {
    InstallWatchdog();
    return false;
  }
  const std::optional<int> code = ActOut(role);
  // googletest takes ownership of the environment object, so nothing here deletes it.
  if (!code) {
    ::testing::AddGlobalTestEnvironment(new UnknownRole(role));
    return false;
  }
  ExitChild(*code);
}();

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before SetEnv changes the variable. When it was unset, previous_ stays nullopt and the
  // destructor removes the variable again; nested objects for one name must therefore end in
  // reverse order.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, previous_); }

std::string ChildRole(std::string_view role) { return std::string(kChildRoleVar) + "=" + std::string(role); }

ScopedChildRole::ScopedChildRole(std::string_view role) : ScopedEnv(kChildRoleVar, std::string(role)) {}

// Returns only when the role does not match, and then with false; on a match ExitChild ends the
// process. `act` is a plain function pointer, so a lambda given here cannot capture.
bool DefineChildRole(std::string_view role, int (*act)(const std::vector<std::string>& args)) {
  const char* current = std::getenv(kChildRoleVar);
  if (current == nullptr || role != current) return false;
  SetBinaryStdio();
  ExitChild(act(ProgramArguments()));
}

base::Status WaitForRecord(base::ChildProcess& child, std::string_view msg) {
  // The closing quote makes the match cover the message's end: "watcher" does not match a record
  // saying "watcher started". msg is not escaped here, so it must be given as it stands in the
  // JSON text.
  const std::string wanted = std::string(R"("msg":")") + std::string(msg) + "\"";
  for (;;) {
    auto line = child.WaitForLine("{");
    if (!line) return std::unexpected(line.error());
    if (line->find(wanted) != std::string::npos) return base::Ok();
  }
}

ProgramResult RunProgram(const fs::path& program, const std::vector<std::string>& args, std::string_view stdinData,
                         const std::vector<std::string>& env) {
  ProgramResult result;
  // u8string() is UTF-8 whatever the platform's narrow encoding, but its char8_t units must be
  // copied to make a std::string.
  const std::u8string name = program.u8string();
  auto run =
      base::RunProcess(std::string(name.begin(), name.end()), args, {.env = env, .stdinData = std::string(stdinData)});
  if (!run) {
    ADD_FAILURE() << run.error().message();
    return result;
  }
  result.exitCode = run->exitCode;
  result.out = ToLineFeeds(std::move(run->out));
  result.err = ToLineFeeds(std::move(run->err));
  return result;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The random number separates test processes, the counter the objects within one process.
    fs::path candidate = base / ("ambervale-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // False also when the name already exists, so a directory someone else made is not adopted;
    // the next attempt uses a new name.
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
  // Empty when the constructor failed to make a directory; there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  // Restore permissions that a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Kept apart from `ec`, which ends the loop: trouble with one entry must not stop the walk.
    std::error_code permEc;
    if (it->is_directory(permEc)) {
      // The iterator enters a directory on its next increment, so the rights added here are in
      // place by then.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, permEc);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return base::PathToUTF8(path_ / base::PathFromUTF8(name)); }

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
  // An error here is not checked, as it shows up when the file below cannot be opened.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an end iterator, so the result is an empty
  // list and not an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  // Looks before checking the deadline, so even a zero limit gets one look. True means only that
  // the file exists, not that its writer has finished.
  while (!fs::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An empty path when the executable's path cannot be determined.
fs::path ThisProgram() { return base::PathFromUTF8(base::ExecutablePath().value_or(std::string())); }

fs::path BuiltProgram(std::string_view name) {
  std::string file(name);
  file += kProgramSuffix;
  // An empty variable counts as unset and leads to the current directory.
  if (const char* dir = std::getenv("AMBERVALE_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / file;
  }
  return fs::current_path() / file;
}

}  // namespace testing_util
