#include "internal/lifecycle/instance.h"

#include <string>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"

namespace lifecycle {

const base::Error& ErrInstanceRunning() {
  static const base::Error err = base::Error::Sentinel("another ambervale-watcher instance is already running");
  return err;
}

namespace {

constexpr uint16_t kSubsystemWindowsGUI = 2;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes at offset, or fails.
bool readAt(base::File& f, int64_t offset, unsigned char* buf, size_t n) {
  if (!f.Seek(offset)) return false;
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(reinterpret_cast<char*>(buf) + got, n - got);
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> peSubsystem(const std::string& path) {
  auto f = base::File::OpenForRead(path);
  if (!f) return std::nullopt;
  std::optional<uint16_t> result;
  // DOS header: "MZ", and at 0x3C the offset of the "PE\0\0" signature. The
  // 20-byte COFF header follows the signature; its SizeOfOptionalHeader sits
  // at offset 16. The optional header follows the COFF header; its magic is
  // 0x10B (PE32) or 0x20B (PE32+), and Subsystem lies at offset 68 in both.
  unsigned char dos[64];
  if (readAt(*f, 0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
    const int64_t pe = le32(dos + 0x3C);
    unsigned char head[24];
    if (readAt(*f, pe, head, sizeof head) && head[0] == 'P' && head[1] == 'E' && head[2] == 0 && head[3] == 0) {
      const uint16_t optionalSize = le16(head + 4 + 16);
      unsigned char opt[70];
      if (optionalSize >= sizeof opt && readAt(*f, pe + 24, opt, sizeof opt)) {
        const uint16_t magic = le16(opt);
        if (magic == 0x10B || magic == 0x20B) result = le16(opt + 68);
      }
    }
  }
  (void)f->Close();
  return result;
}

bool isWindowsGUISubsystem() {
  auto exe = base::ExecutablePath();
  if (!exe) return false;
  return peSubsystem(*exe) == kSubsystemWindowsGUI;
}

bool detectBackgroundBuild(std::string_view flavor) {
  if (base::EqualFoldASCII(base::TrimSpace(flavor), "bg")) return true;
  return isWindowsGUISubsystem();
}

}  // namespace lifecycle
