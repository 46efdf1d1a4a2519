#include "internal/watcherclient/namegaps.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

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
    // A stored name made of blanks leaves the gap open, so {5: "  "} keeps 5 in the list.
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
  // One object for all callers, so an error can be matched against it with Is().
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

// The pieces of a file's text on their way from the thread that formats it
// to the one that writes it: up to kBuffers buffers, filled by Push and
// written by WriteAll. Formatting a piece and writing the one before then
// overlap.
class PieceQueue {
 public:
  // Copies piece into a free buffer, waiting for one; after the writer has
  // failed, fails with its error.
  [[nodiscard]] base::Status Push(std::string_view piece) {
    std::string buf;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return failed_ || !free_.empty() || buffers_ < kBuffers; });
      if (failed_) return std::unexpected(*failed_);
      if (free_.empty()) {
        ++buffers_;
      } else {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    buf.assign(piece);
    std::lock_guard lock(mu_);
    full_.push_back(std::move(buf));
    cv_.notify_all();
    return base::Ok();
  }
  // The end of the text: WriteAll returns once the pieces before are written.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Writes the pieces in order until Close, or until write fails: then
  // returns that error, and Push fails from then on.
  [[nodiscard]] base::Status WriteAll(const base::ContentWriter& write) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !full_.empty(); });
      if (full_.empty()) return base::Ok();
      std::string buf = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      base::Status written = write(buf);
      lock.lock();
      free_.push_back(std::move(buf));
      if (!written) failed_ = written.error();
      cv_.notify_all();
      if (!written) return written;
    }
  }

 private:
  static constexpr int kBuffers = 4;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;       // guarded by mu_
  std::vector<std::string> free_;      // guarded by mu_
  int buffers_ = 0;                    // made so far; guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
};

}  // namespace

base::Status writeSavedVariablesFile(const std::string& path, lua::LuaTablePtr root,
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
  // The text is formatted on a thread of its own while this one writes it,
  // and that thread lets go of the tree once the text is formatted, so that
  // freeing a large tree overlaps the flush and the rename.
  PieceQueue pieces;
  base::Status formatted = base::Ok();
  std::optional<std::jthread> formatter;
  return base::AtomicReplaceFile(
      path,
      [&](const base::ContentWriter& write) -> base::Status {
        formatter.emplace([&pieces, &formatted, &streamed, root = std::move(root)]() mutable {
          int64_t written = 0;
          formatted = lua::WriteLuaAssignment(kSVGlobalName, root, streamed, [&](std::string_view piece) {
            written += static_cast<int64_t>(piece.size());
            if (written > kMaxSVWriteBytes) return base::Status(std::unexpected(ErrSVWriteTooLarge()));
            return pieces.Push(piece);
          });
          pieces.Close();
          root.reset();
        });
        RETURN_IF_ERROR(pieces.WriteAll(write));
        // Closed: the formatting is done.
        return formatted;
      },
      options);
}

base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  return base::AtomicReplaceFile(path, data, SVWriteOptions());
}

}  // namespace watcherclient
