// Tests of RunProgram on Windows. The test program starts itself as the
// child: with AMBERVALE_TESTING_CHILD set, it acts out that role before any
// test runs and exits.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>

#include "internal/testing/testing.h"

namespace testing_util {
namespace {

constexpr char kChildVar[] = "AMBERVALE_TESTING_CHILD";

std::string Narrow(const wchar_t* w) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
  if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), len, nullptr, nullptr);
  return s;
}

std::string ReadStdin() {
  _setmode(_fileno(stdin), _O_BINARY);
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

// The child's roles:
//   args       prints each argument after the program name as "[arg]\n"
//   echo       copies standard input to standard output and error (binary)
//   env NAME   prints the value of the environment variable NAME
//   exit N     exits with code N
//   lines      prints "a\nb\n" in text mode
int RunChild(const std::string& role) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);

  if (role == "args") {
    _setmode(_fileno(stdout), _O_BINARY);
    for (const auto& a : args) std::printf("[%s]\n", a.c_str());
    return 0;
  }
  if (role == "echo") {
    std::string data = ReadStdin();
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Output larger than a pipe's buffer on both streams at once: a parent
    // that reads them one after the other would hang here.
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fwrite(data.data(), 1, data.size(), stderr);
    return 0;
  }
  if (role == "env" && args.size() == 1) {
    // The C runtime's getenv gives the ANSI code page's text; the wide form
    // is the exact value.
    int len = MultiByteToWideChar(CP_UTF8, 0, args[0].c_str(), -1, nullptr, 0);
    std::wstring name(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, args[0].c_str(), -1, name.data(), len);
    const wchar_t* v = _wgetenv(name.c_str());
    _setmode(_fileno(stdout), _O_BINARY);
    std::printf("%s", v != nullptr ? Narrow(v).c_str() : "<unset>");
    return 0;
  }
  if (role == "exit" && args.size() == 1) return std::atoi(args[0].c_str());
  if (role == "lines") {
    std::printf("a\nb\n");
    std::fprintf(stderr, "c\n");
    return 0;
  }
  std::fprintf(stderr, "unknown child role %s\n", role.c_str());
  return 99;
}

// Runs before main when this program was started as a child.
[[maybe_unused]] const bool kIsChild = [] {
  const char* role = std::getenv(kChildVar);
  if (role == nullptr || *role == '\0') return false;
  int code = RunChild(role);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}();

std::filesystem::path Self() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf);
}

std::string Child(std::string_view role) { return std::string(kChildVar) + "=" + std::string(role); }

TEST(RunProgramTest, PassesArgumentsUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "ends with backslash\\",
      "C:\\dir with space\\",
      "back\\\\\"quote",
      "\\\\server\\share",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb2",  // é, €, and a character beyond the BMP
      "%PATH%",
      "a^b&c|d<e>f",
  };
  ProgramResult r = RunProgram(Self(), args, {}, {Child("args")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

TEST(RunProgramTest, FeedsStdinAndReadsBothStreamsConcurrently) {
  std::string data;
  for (int i = 0; data.size() < (3 << 20); ++i) data += "line " + std::to_string(i) + " \x01\xff\n";
  ProgramResult r = RunProgram(Self(), {}, data, {Child("echo")});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
  EXPECT_TRUE(r.err == data);
}

TEST(RunProgramTest, EmptyStdinIsEndOfFile) {
  ProgramResult r = RunProgram(Self(), {}, {}, {Child("echo")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunProgramTest, EnvironmentOverridesReplaceWithoutRegardToCase) {
  _putenv_s("AMBERVALE_TESTING_VALUE", "parent");
  ProgramResult inherited = RunProgram(Self(), {"AMBERVALE_TESTING_VALUE"}, {}, {Child("env")});
  EXPECT_EQ(inherited.out, "parent");

  ProgramResult replaced = RunProgram(Self(), {"AMBERVALE_TESTING_VALUE"}, {},
                                      {Child("env"), "ambervale_testing_value=caf\xc3\xa9"});
  EXPECT_EQ(replaced.out, "caf\xc3\xa9");

  ProgramResult added = RunProgram(Self(), {"AMBERVALE_TESTING_OTHER"}, {},
                                   {Child("env"), "AMBERVALE_TESTING_OTHER=x=y"});
  EXPECT_EQ(added.out, "x=y");
  _putenv_s("AMBERVALE_TESTING_VALUE", "");
}

TEST(RunProgramTest, ReportsExitCode) {
  for (int code : {0, 1, 2, 255, 1000}) {
    ProgramResult r = RunProgram(Self(), {std::to_string(code)}, {}, {Child("exit")});
    EXPECT_EQ(r.exit_code, code);
  }
}

TEST(RunProgramTest, TextModeLineEndsReadAsLineFeeds) {
  ProgramResult r = RunProgram(Self(), {}, {}, {Child("lines")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "c\n");
}

TEST(RunProgramTest, ConcurrentRunsKeepTheirOwnPipes) {
  // A child that inherited another run's pipe would keep it open, and that
  // run would wait for it; every run here must see exactly its own output.
  std::vector<std::thread> threads;
  std::vector<ProgramResult> results(6);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = RunProgram(Self(), {"run " + std::to_string(i)}, {}, {Child("args")});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].out, "[run " + std::to_string(i) + "]\n");
  }
}

TEST(RunProgramTest, MissingProgramFailsTheTest) {
  TempDir dir;
  ProgramResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProgram(dir.path() / "missing.exe", {}), "CreateProcessW");
  EXPECT_EQ(r.exit_code, -1);
}

}  // namespace
}  // namespace testing_util
