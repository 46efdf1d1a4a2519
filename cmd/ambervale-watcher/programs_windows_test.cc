// Checks of the two Windows programs as built: the console program and the
// background build, which is linked for the GUI subsystem so that no console
// window opens. Both must need nothing but the system's DLLs.

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/paths.h"
#include "internal/lifecycle/instance.h"
#include "internal/testing/testing.h"

namespace {

using testing_util::BuiltProgram;

struct PEInfo {
  uint16_t subsystem = 0;
  std::vector<std::string> imported_dlls;  // lower case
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
  size_t sections_at = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                       nt.FileHeader.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
  p = at(sections_at, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  if (p == nullptr) return std::nullopt;
  std::memcpy(sections.data(), p, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  auto offset_of = [&](uint32_t rva) -> std::optional<size_t> {
    for (const auto& s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData)) {
        return size_t{s.PointerToRawData} + (rva - s.VirtualAddress);
      }
    }
    return std::nullopt;
  };

  const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto table = offset_of(dir.VirtualAddress);
  if (dir.Size == 0 || !table) return info;
  for (size_t off = *table;; off += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    p = at(off, sizeof desc);
    if (p == nullptr) return std::nullopt;
    std::memcpy(&desc, p, sizeof desc);
    if (desc.Name == 0) break;
    auto name_at = offset_of(desc.Name);
    if (!name_at || *name_at >= image.size()) return std::nullopt;
    std::string name(image.c_str() + *name_at);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    info.imported_dlls.push_back(name);
  }
  return info;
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
    EXPECT_EQ(app::peSubsystem(base::PathToUTF8(BuiltProgram(c.program))), c.subsystem);
    EXPECT_THAT(info->imported_dlls, testing::Contains("kernel32.dll"));
    // MinGW's runtime DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll,
    // libwinpthread-1.dll) must be linked in, not imported.
    EXPECT_THAT(info->imported_dlls, testing::Each(testing::Not(testing::StartsWith("lib"))));
  }
}

TEST(WindowsProgramsTest, ConsoleProgramPrintsItsVersion) {
  testing_util::ProgramResult r = testing_util::RunProgram(BuiltProgram("ambervale-watcher"), {"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ambervale-watcher " AMBERVALE_VERSION "\n");
}

}  // namespace
