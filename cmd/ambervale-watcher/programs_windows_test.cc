// Checks of the two Windows programs as built: the console program and the
// background build, which is linked for the GUI subsystem so that no console
// window opens. Both must need nothing but the system's DLLs, and both say
// who they are (version information) and carry the tray's two icons.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/paths.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/instance.h"
#include "internal/testing/testing.h"
#include "internal/tray/tray_resources.h"

namespace {

using testing_util::BuiltProgram;

struct PEInfo {
  uint16_t subsystem = 0;
  std::vector<std::string> importedDlls;  // lower case
};

// Reads the subsystem and the names of the imported DLLs of a 64-bit PE
// image; nothing when the file is not one.
std::optional<PEInfo> ReadPE(const std::filesystem::path& path) {
  std::string image = testing_util::ReadFile(path);
  auto at = [&](size_t offset, size_t size) -> const char* {
    return offset <= image.size() && size <= image.size() - offset ? image.data() + offset : nullptr;
  };
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  const char* p = at(0, sizeof dos);
  if (p == nullptr) return std::nullopt;
  std::memcpy(&dos, p, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
  p = at(static_cast<size_t>(dos.e_lfanew), sizeof nt);
  if (p == nullptr) return std::nullopt;
  std::memcpy(&nt, p, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return std::nullopt;
  }
  PEInfo info;
  info.subsystem = nt.OptionalHeader.Subsystem;

  // Section headers, to turn the import table's addresses into file offsets.
  size_t sectionsAt = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
  p = at(sectionsAt, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  if (p == nullptr) return std::nullopt;
  std::memcpy(sections.data(), p, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  auto offsetOf = [&](uint32_t rva) -> std::optional<size_t> {
    for (const auto& s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData)) {
        return size_t{s.PointerToRawData} + (rva - s.VirtualAddress);
      }
    }
    return std::nullopt;
  };

  const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto table = offsetOf(dir.VirtualAddress);
  if (dir.Size == 0 || !table) return info;
  for (size_t off = *table;; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    p = at(off, sizeof desc);
    if (p == nullptr) return std::nullopt;
    std::memcpy(&desc, p, sizeof desc);
    if (desc.Name == 0) break;
    auto nameAt = offsetOf(desc.Name);
    if (!nameAt || *nameAt >= image.size()) return std::nullopt;
    std::string name(image.c_str() + *nameAt);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    info.importedDlls.push_back(name);
  }
  return info;
}

// The version resource as Explorer and Task Manager read it: the fixed
// version numbers and the strings of the resource's first translation.
struct VersionInfo {
  std::array<unsigned, 4> fileVersion{};
  std::array<unsigned, 4> productVersion{};
  unsigned language = 0;
  std::map<std::string, std::string> strings;
};

std::optional<VersionInfo> ReadVersionInfo(const std::filesystem::path& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), /*dwHandle=*/0, size, data.data())) return std::nullopt;
  VersionInfo info;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != VS_FFI_SIGNATURE) return std::nullopt;
  info.fileVersion = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                      LOWORD(fixed->dwFileVersionLS)};
  info.productVersion = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                         HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
    return std::nullopt;
  }
  const auto* translation = static_cast<const WORD*>(value);
  info.language = translation[0];
  wchar_t block[32];
  std::swprintf(block, 32, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  for (const char* key : {"CompanyName", "FileDescription", "FileVersion", "LegalCopyright", "OriginalFilename",
                          "ProductName", "ProductVersion"}) {
    if (VerQueryValueW(data.data(), (block + base::Widen(key)).c_str(), &value, &length) && length > 0) {
      // The length counts the terminating null.
      info.strings[key] = base::Narrow(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
    }
  }
  return info;
}

// The project version's numbers, x.y.z as {x, y, z, 0}.
std::array<unsigned, 4> VersionNumbers(std::string_view text) {
  std::array<unsigned, 4> numbers{};
  size_t i = 0;
  for (char c : text) {
    if (c == '.') {
      ++i;
    } else if (i < numbers.size()) {
      numbers[i] = numbers[i] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return numbers;
}

TEST(WindowsProgramsTest, VersionInformation) {
  struct Case {
    const char* program;
    const char* description;
  } cases[] = {
      {"ambervale-watcher", "Ambervale Watcher (Konsole)"},
      {"ambervale-watcher-bg", "Ambervale Watcher (Hintergrund)"},
  };
  const std::array<unsigned, 4> version = VersionNumbers(AMBERVALE_VERSION);
  ASSERT_NE(version, (std::array<unsigned, 4>{})) << AMBERVALE_VERSION;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::optional<VersionInfo> info = ReadVersionInfo(BuiltProgram(c.program));
    ASSERT_TRUE(info.has_value()) << "no version resource";
    EXPECT_EQ(info->fileVersion, version);
    EXPECT_EQ(info->productVersion, version);
    EXPECT_EQ(info->language, 0x0407u);  // German
    std::map<std::string, std::string> want = {
        {"CompanyName", "Ambervale"},
        {"FileDescription", c.description},
        {"FileVersion", AMBERVALE_VERSION},
        {"LegalCopyright", "Copyright (C) Ambervale"},
        {"OriginalFilename", std::string(c.program) + ".exe"},
        {"ProductName", "Ambervale Watcher"},
        {"ProductVersion", AMBERVALE_VERSION},
    };
    EXPECT_EQ(info->strings, want);
  }
}

// RT_ICON and RT_GROUP_ICON for the ...W functions.
const wchar_t* const kIcon = MAKEINTRESOURCEW(3);
const wchar_t* const kGroupIcon = MAKEINTRESOURCEW(14);

struct FreeModule {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule>;

// A resource's bytes; empty when the module lacks it.
std::string_view ResourceBytes(HMODULE module, const wchar_t* type, int id) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

// The integer IDs of a module's resources of one type.
std::set<int> ResourceIDs(HMODULE module, const wchar_t* type) {
  std::set<int> ids;
  EnumResourceNamesW(
      module, type,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        if (IS_INTRESOURCE(name)) reinterpret_cast<std::set<int>*>(param)->insert(static_cast<int>(LOWORD(name)));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&ids));
  return ids;
}

#pragma pack(push, 2)
// An icon group as the resource holds it (GRPICONDIR and its entries).
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(WindowsProgramsTest, BothIconsInBothPrograms) {
  for (const char* program : {"ambervale-watcher", "ambervale-watcher-bg"}) {
    SCOPED_TRACE(program);
    UniqueModule module(LoadLibraryExW(BuiltProgram(program).c_str(), /*hFile=*/nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_NE(module, nullptr) << GetLastError();
    // Exactly the tray's two icons; the lowest, the program's icon in
    // Explorer, is the one for "all is well".
    EXPECT_EQ(ResourceIDs(module.get(), kGroupIcon), (std::set<int>{AMBERVALE_ICON_WELL, AMBERVALE_ICON_ATTENTION}));
    std::string small[2];
    for (int look : {AMBERVALE_ICON_WELL, AMBERVALE_ICON_ATTENTION}) {
      SCOPED_TRACE(look);
      std::string_view group = ResourceBytes(module.get(), kGroupIcon, look);
      ASSERT_GE(group.size(), 6u) << "no icon group";
      WORD count = 0;
      std::memcpy(&count, group.data() + 4, sizeof count);
      ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));
      std::set<int> sizes;
      for (WORD i = 0; i < count; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
        EXPECT_EQ(entry.bitCount, 32);
        EXPECT_EQ(ResourceBytes(module.get(), kIcon, entry.id).size(), entry.bytes) << "image " << entry.id;
        sizes.insert(entry.width == 0 ? 256 : entry.width);
      }
      // The tray's small icon at 100 %, 125 % and 150 %, the taskbar's and
      // Explorer's sizes.
      for (int size : {16, 20, 24, 32, 48, 256}) EXPECT_TRUE(sizes.contains(size)) << size;

      // The image Windows picks for the tray at 100 % makes an icon.
      const int id = LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE*>(const_cast<char*>(group.data())),
                                                 /*fIcon=*/TRUE, 16, 16, LR_DEFAULTCOLOR);
      std::string_view image = ResourceBytes(module.get(), kIcon, id);
      ASSERT_FALSE(image.empty()) << "no 16-pixel image";
      HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                            static_cast<DWORD>(image.size()), /*fIcon=*/TRUE, 0x00030000, 16, 16,
                                            LR_DEFAULTCOLOR);
      EXPECT_NE(icon, nullptr);
      if (icon != nullptr) DestroyIcon(icon);
      small[look == AMBERVALE_ICON_WELL ? 0 : 1] = std::string(image);
    }
    EXPECT_TRUE(small[0] != small[1]) << "the two looks are the same at 16 pixels";
  }
}

TEST(WindowsProgramsTest, SubsystemsAndSystemDLLsOnly) {
  struct Case {
    const char* program;
    uint16_t subsystem;
  } cases[] = {
      {"ambervale-watcher", IMAGE_SUBSYSTEM_WINDOWS_CUI},
      {"ambervale-watcher-bg", IMAGE_SUBSYSTEM_WINDOWS_GUI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::optional<PEInfo> info = ReadPE(BuiltProgram(c.program));
    ASSERT_TRUE(info.has_value()) << "not a 64-bit PE image";
    EXPECT_EQ(info->subsystem, c.subsystem);
    // The program's own reader, which tells the background build by it.
    EXPECT_EQ(lifecycle::peSubsystem(base::PathToUTF8(BuiltProgram(c.program))), c.subsystem);
    EXPECT_THAT(info->importedDlls, testing::Contains("kernel32.dll"));
    // MinGW's runtime DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll,
    // libwinpthread-1.dll) must be linked in, not imported.
    EXPECT_THAT(info->importedDlls, testing::Each(testing::Not(testing::StartsWith("lib"))));
  }
}

TEST(WindowsProgramsTest, ConsoleProgramPrintsItsVersion) {
  testing_util::ProgramResult r = testing_util::RunProgram(BuiltProgram("ambervale-watcher"), {"version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ambervale-watcher " AMBERVALE_VERSION "\n");
}

}  // namespace
