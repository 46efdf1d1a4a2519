#include "internal/watcherclient/namegaps.h"

#include <algorithm>
#include <set>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/watcherclient/luaparser.h"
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

base::Result<std::vector<uint32_t>> WriteNameGapsToSV(const std::string& path, std::string_view contents,
                                                      const std::vector<uint32_t>& serviceGaps) {
  if (base::TrimSpace(path).empty()) return std::unexpected(base::Error("target path is empty"));
  auto sv = ParseSavedVariables(contents);
  if (!sv) return std::unexpected(base::Wrapf(sv.error(), "parse existing saved variables"));
  std::vector<uint32_t> gaps = FilterPendingNameGaps(serviceGaps, sv->ItemNameGaps, sv->ResolvedItemNames);

  LuaTablePtr list = newLuaTable();
  list->Array.reserve(gaps.size());
  for (uint32_t id : gaps) list->Array.push_back(LuaValue::OfInt(id));
  sv->RawRoot->Entries.insert_or_assign(LuaString("item_name_gaps"), LuaValue::OfTable(std::move(list)));

  RETURN_IF_ERROR(writeSavedVariablesFile(path, sv->RawRoot));
  return gaps;
}

base::Status writeSavedVariablesFile(const std::string& path, const LuaTablePtr& root) {
  const LuaValue value = LuaValue::OfTable(root);
  return atomicWriteFileFrom(
      path, [&](const ContentWriter& write) { return WriteLuaAssignment(kSVGlobalName, value, write); });
}

base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  return atomicWriteFileWith(path, data, nullptr);
}

base::Status atomicWriteFileFrom(const std::string& path, const ContentProducer& produce) {
  return atomicWriteFileFromWith(path, produce, nullptr);
}

base::Status atomicWriteFileWith(const std::string& path, std::string_view data,
                                 const std::function<base::Status(AtomicWriteStep)>& inject) {
  return atomicWriteFileFromWith(
      path, [&](const ContentWriter& write) { return write(data); }, inject);
}

base::Status atomicWriteFileFromWith(const std::string& path, const ContentProducer& produce,
                                     const std::function<base::Status(AtomicWriteStep)>& inject) {
  auto step = [&](AtomicWriteStep s) -> base::Status { return inject ? inject(s) : base::Ok(); };
  const std::string dir = base::DirName(path);

  base::Status st = step(AtomicWriteStep::kCreateDir);
  if (st) st = base::MkdirAll(dir, 0755);
  if (!st) return std::unexpected(base::Wrapf(st.error(), "create target dir {}", dir));

  base::Result<base::File> file = std::unexpected(base::Error("not created"));
  if (st = step(AtomicWriteStep::kCreate); st) file = base::File::CreateTemp(dir, ".ambervale-sv-", ".tmp", 0600);
  if (!st) file = std::unexpected(st.error());
  if (!file) return std::unexpected(base::Wrapf(file.error(), "create temp file in {}", dir));

  const std::string tmp = file->path();
  auto fail = [&](const base::Error& err, std::string_view what) -> base::Status {
    (void)file->Close();
    (void)base::Remove(tmp);
    return std::unexpected(base::Wrapf(err, "{}", what));
  };
  if (st = step(AtomicWriteStep::kWrite); st) {
    st = produce([&](std::string_view piece) { return file->Write(piece); });
  }
  if (!st) return fail(st.error(), "write temp file");
  if (st = step(AtomicWriteStep::kSync); st) st = file->Sync();
  if (!st) return fail(st.error(), "sync temp file");
  if (st = step(AtomicWriteStep::kClose); st) st = file->Close();
  if (!st) return fail(st.error(), "close temp file");
  if (st = step(AtomicWriteStep::kRename); st) st = base::Rename(tmp, path);
  if (!st) {
    (void)base::Remove(tmp);
    return std::unexpected(base::Wrapf(st.error(), "rename {} -> {}", tmp, path));
  }
  // Make the rename durable; the new content is in place either way.
  (void)base::SyncDir(dir);
  return base::Ok();
}

}  // namespace watcherclient
