// RunProgram for Windows: CreateProcessW with the child's standard streams on
// anonymous pipes that are read (and written) on their own threads, so that a
// child filling one pipe while the test waits on another cannot deadlock.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

namespace testing_util {
namespace {

std::string LastErrorText() {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = "error " + std::to_string(code);
  if (n > 0 && text != nullptr) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string s(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), len, nullptr,
                        nullptr);
    result += " (" + s + ")";
  }
  if (text != nullptr) LocalFree(text);
  return result;
}

// UTF-8 to UTF-16; invalid UTF-8 fails the test and yields an empty string.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  if (len <= 0) {
    ADD_FAILURE() << "argument or environment entry is not valid UTF-8: " << s;
    return {};
  }
  std::wstring w(static_cast<size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      len);
  return w;
}

// Appends `arg` to a command line so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: quoted when it is empty or
// holds white space or quotes; backslashes doubled only where they precede a
// quote.
void AppendQuoted(std::wstring& cmdline, const std::wstring& arg) {
  if (!cmdline.empty()) cmdline += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmdline += arg;
    return;
  }
  cmdline += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmdline.append(backslashes * 2 + 1, L'\\');
    } else {
      cmdline.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmdline += c;
  }
  cmdline.append(backslashes * 2, L'\\');
  cmdline += L'"';
}

std::wstring UpperName(const std::wstring& entry) {
  // Entries such as "=C:=C:\dir" start with '='; their name includes it.
  size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The parent's environment with `overrides` ("NAME=value") replacing entries
// of the same name (names compare without regard to case, as Windows does),
// as a sorted, double-NUL-terminated block.
std::wstring EnvironmentBlock(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& e : overrides) {
    std::wstring w = Widen(e);
    std::wstring name = UpperName(w);
    std::erase_if(entries, [&](const std::wstring& s) { return UpperName(s) == name; });
    entries.push_back(std::move(w));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return UpperName(a) < UpperName(b);
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Owns a handle; closes it once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose ends are not inheritable; the child's end is handed over
// explicitly through the attribute list.
bool MakePipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return CreatePipe(read_end.out(), write_end.out(), &sa, 0) != 0;
}

void ReadAll(HANDLE h, std::string* sink) {
  char buf[65536];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once every writer has closed its end.
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
}

// Text written by the C runtime in text mode has CRLF line ends; tests
// compare with LF, as on other systems.
void NormalizeNewlines(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  s = std::move(out);
}

// Making the child's ends inheritable and creating the process happen under
// one lock, so that concurrent calls never hand their pipes to each other's
// children (which would keep those pipes open).
std::mutex spawn_mu;

}  // namespace

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         std::string_view stdin_data, const std::vector<std::string>& env) {
  ProgramResult result;
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (!MakePipe(in_read, in_write) || !MakePipe(out_read, out_write) ||
      !MakePipe(err_read, err_write)) {
    ADD_FAILURE() << "CreatePipe: " << LastErrorText();
    return result;
  }

  std::wstring app = program.wstring();
  std::wstring cmdline;
  AppendQuoted(cmdline, app);
  for (const auto& a : args) AppendQuoted(cmdline, Widen(a));
  std::wstring env_block = EnvironmentBlock(env);

  HANDLE inherit[3] = {in_read.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    ADD_FAILURE() << "InitializeProcThreadAttributeList: " << LastErrorText();
    return result;
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    ADD_FAILURE() << "UpdateProcThreadAttribute: " << LastErrorText();
    DeleteProcThreadAttributeList(attrs);
    return result;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL created;
  DWORD create_error = 0;
  {
    std::lock_guard<std::mutex> lock(spawn_mu);
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Wine now and then fails to start a process on a busy machine with
    // ERROR_INTERNAL_ERROR, having started nothing; such a start is retried.
    for (int attempt = 0;; ++attempt) {
      created = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                               env_block.data(), nullptr, &si.StartupInfo, &pi);
      if (created || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) break;
      Sleep(200);
    }
    create_error = created ? 0 : GetLastError();
    // The parent's copies of the child's ends go away now (or after a failed
    // start), so that the reads below end when the child's copies close.
    in_read.Close();
    out_write.Close();
    err_write.Close();
  }
  DeleteProcThreadAttributeList(attrs);
  if (!created) {
    SetLastError(create_error);
    ADD_FAILURE() << "CreateProcessW " << program.string() << ": " << LastErrorText();
    return result;
  }
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);

  std::thread out_reader(ReadAll, out_read.get(), &result.out);
  std::thread err_reader(ReadAll, err_read.get(), &result.err);
  std::thread writer([&] {
    size_t written = 0;
    while (written < stdin_data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(stdin_data.size() - written, 1 << 20));
      DWORD n = 0;
      // Fails once the child has closed its end: the rest is not wanted.
      if (!::WriteFile(in_write.get(), stdin_data.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    in_write.Close();
  });
  writer.join();
  out_reader.join();
  err_reader.join();

  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    ADD_FAILURE() << "GetExitCodeProcess: " << LastErrorText();
    return result;
  }
  result.exit_code = static_cast<int>(code);
  NormalizeNewlines(result.out);
  NormalizeNewlines(result.err);
  return result;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace testing_util
