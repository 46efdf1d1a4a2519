#include "internal/watcherclient/namegaps.h"

#include <algorithm>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/lua/luawriter.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

std::vector<uint32_t> FilterPendingNameGaps(const std::vector<uint32_t>& serviceGaps,
                                            const std::vector<uint32_t>& fileGaps,
                                            const std::map<uint32_t, std::string>& names) {
  std::set<uint32_t> gaps;
  auto add = [&](uint32_t id) {
    if (id == 0) return;
    auto it = names.find(id);
    if (it != names.end() && isResolvedName(it->second)) return;
    gaps.insert(id);
  };
  for (uint32_t id : fileGaps) add(id);
  for (uint32_t id : serviceGaps) add(id);
  return {gaps.begin(), gaps.end()};
}

const base::Error& ErrSVWriteTooLarge() {
  static const base::Error err =
      base::Error::Sentinel(fmt::format("rewritten file would exceed {} MiB", kMaxSVWriteBytes >> 20));
  return err;
}

const base::Error& ErrSVChangedSinceRead() {
  static const base::Error err = base::Error::Sentinel("file changed since it was read");
  return err;
}

SVChange<std::vector<uint32_t>> NameGapsChange(const std::vector<uint32_t>& serviceGaps) {
  return {.apply = [&serviceGaps](SavedVariables& sv) {
    std::vector<uint32_t> gaps = FilterPendingNameGaps(serviceGaps, sv.ItemNameGaps, sv.ResolvedItemNames);
    lua::LuaTablePtr list = lua::newLuaTable();
    list->Array.reserve(gaps.size());
    for (uint32_t id : gaps) list->Array.push_back(lua::LuaValue::OfInt(id));
    sv.RawRoot->Entries.insert_or_assign(lua::LuaString("item_name_gaps"), lua::LuaValue::OfTable(std::move(list)));
    return gaps;
  }};
}

base::Result<std::vector<uint32_t>> WriteNameGapsToSV(const std::string& path, std::string_view contents,
                                                      const std::vector<uint32_t>& serviceGaps,
                                                      const std::optional<base::FileFingerprint>& readAs) {
  return RewriteSavedVariablesContents(path, contents, NameGapsChange(serviceGaps), readAs);
}

namespace {

// SavedVariables writes differ from the defaults: their temporary files'
// names; the game's file keeps its mode and, when it is a link, the link
// stays and the file it names is replaced; and the game cannot open the file
// for writing between the last check and the rename.
base::AtomicWriteOptions SVWriteOptions() {
  return {.tempPrefix = ".ambervale-sv-", .keepTargetMode = true, .throughLinks = true, .holdAgainstWriters = true};
}

}  // namespace

base::Status writeSavedVariablesFile(const std::string& path, const lua::LuaTablePtr& root,
                                     std::span<const lua::LuaStreamedField> streamed,
                                     const std::optional<base::FileFingerprint>& readAs) {
  base::AtomicWriteOptions options = SVWriteOptions();
  if (readAs) {
    // The game writes its files without asking; a file saved between our
    // read and this rename would lose the game's version.
    options.beforeRename = [&readAs](const std::string& target) -> base::Status {
      auto now = base::StatFingerprint(target);
      if (!now || *now != *readAs) return std::unexpected(ErrSVChangedSinceRead());
      return base::Ok();
    };
  }
  return base::AtomicReplaceFile(
      path,
      [&](const base::ContentWriter& write) {
        int64_t written = 0;
        return lua::WriteLuaAssignment(kSVGlobalName, root, streamed, [&](std::string_view piece) -> base::Status {
          written += static_cast<int64_t>(piece.size());
          if (written > kMaxSVWriteBytes) return std::unexpected(ErrSVWriteTooLarge());
          return write(piece);
        });
      },
      options);
}

base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  return base::AtomicReplaceFile(path, data, SVWriteOptions());
}

}  // namespace watcherclient
