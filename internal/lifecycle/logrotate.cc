#include "internal/lifecycle/logrotate.h"

#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"

namespace lifecycle {

namespace {

constexpr int64_t kLogTailBytes = 16384;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

base::Result<std::shared_ptr<rotatingFileWriter>> newRotatingFileWriter(const std::string& path, int64_t maxBytes,
                                                                        int maxBackups) {
  if (maxBytes < 1) maxBytes = kDefaultLogMaxBytes;
  if (maxBackups < 0) maxBackups = 0;
  std::shared_ptr<rotatingFileWriter> w(new rotatingFileWriter(path, maxBytes, maxBackups));
  // Not shared yet: no lock needed.
  if (auto st = w->openLocked(/*truncate=*/false); !st) return std::unexpected(st.error());
  return w;
}

base::Status rotatingFileWriter::openLocked(bool truncate) {
  std::string dir = base::DirName(path_);
  if (auto info = base::Stat(dir); !info) {
    if (!base::IsNotExist(info.error())) return std::unexpected(base::Wrapf(info.error(), "stat log dir {}", dir));
    if (auto st = localfiles::restrictDirPermissions(dir); !st) return st;
  }
  auto opened = base::File::OpenForAppend(path_, truncate, 0600);
  if (!opened) return std::unexpected(base::Wrapf(opened.error(), "open log file {}", path_));
  auto n = opened->Size();
  if (!n) {
    (void)opened->Close();
    return std::unexpected(base::Wrapf(n.error(), "stat log file {}", path_));
  }
  file_ = std::move(*opened);
  size_ = *n;
  return base::Ok();
}

std::string rotatingFileWriter::backupName(int n) const { return path_ + "." + std::to_string(n); }

base::Status rotatingFileWriter::rotateLocked() {
  if (file_.isOpen()) {
    (void)file_.Sync();
    (void)file_.Close();
  }
  auto move = [](const std::string& from, const std::string& to) -> base::Status {
    auto st = base::Rename(from, to);
    if (!st && !base::IsNotExist(st.error()))
      return std::unexpected(base::Wrapf(st.error(), "rotate {} -> {}", from, to));
    return base::Ok();
  };
  if (maxBackups > 0) {
    // The log is moved aside before any backup is touched: a log that
    // cannot be moved (on Windows while another program holds it open)
    // fails the rotation with every backup kept, however often it is tried.
    const std::string aside = path_ + ".rotating";
    if (auto st = base::Rename(path_, aside); !st && !base::IsNotExist(st.error())) {
      return std::unexpected(base::Wrapf(st.error(), "rotate {} -> {}", path_, backupName(1)));
    }
    auto putBack = [&](base::Status st) {
      (void)base::Rename(aside, path_);
      return st;
    };
    (void)base::Remove(backupName(maxBackups));
    for (int n = maxBackups - 1; n >= 1; --n) {
      if (auto st = move(backupName(n), backupName(n + 1)); !st) return putBack(st);
    }
    if (auto st = base::Rename(aside, backupName(1)); !st && !base::IsNotExist(st.error())) {
      return putBack(std::unexpected(base::Wrapf(st.error(), "rotate {} -> {}", path_, backupName(1))));
    }
  } else {
    (void)base::Remove(path_);
  }
  return openLocked(/*truncate=*/true);
}

base::Result<size_t> rotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) {
    if (auto st = openLocked(/*truncate=*/false); !st) return std::unexpected(st.error());
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes) {
    if (auto st = rotateLocked(); !st) return std::unexpected(st.error());
  }
  // File::Write writes everything or fails; a failed write counts nothing.
  if (auto st = file_.Write(data); !st) {
    // A full disk may have taken part of the record: cut it off, so that
    // the next record starts on a line of its own.
    (void)file_.Truncate(size_);
    return std::unexpected(st.error());
  }
  size_ += static_cast<int64_t>(data.size());
  return data.size();
}

base::Status rotatingFileWriter::Sync() {
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) return base::Ok();
  return file_.Sync();
}

base::Status rotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) return base::Ok();
  base::File f = std::move(file_);
  file_ = base::File();
  (void)f.Sync();
  return f.Close();
}

base::Result<size_t> teeLogWriter::Write(std::string_view data) {
  if (file) {
    auto n = file->Write(data);
    if (console) (void)console->Write(data);
    return n;
  }
  if (!console) return data.size();
  return console->Write(data);
}

namespace {

// The last kLogTailBytes of the file at path; nullopt when it is missing,
// empty or unreadable.
std::optional<std::string> readLogTail(const std::string& path) {
  auto f = base::File::OpenForRead(path);
  if (!f) return std::nullopt;
  auto size = f->Size();
  if (!size || *size <= 0) return std::nullopt;
  if (*size > kLogTailBytes) {
    if (!f->Seek(*size - kLogTailBytes)) return std::nullopt;
  }
  std::string tail(static_cast<size_t>(std::min(*size, kLogTailBytes)), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    auto n = f->Read(tail.data() + got, tail.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  (void)f->Close();
  tail.resize(got);
  return tail;
}

// The last line of text that is a JSON object with a valid "time", parsed,
// and that time.
struct LastRecord {
  base::Json doc;
  base::Time time;
};
std::optional<LastRecord> lastRecordIn(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.rfind('\n');
    std::string_view piece = TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!piece.empty()) {
      auto doc = base::ParseJson(piece);
      if (doc && doc->is_object()) {
        const base::Json* t = base::FindMember(*doc, "time");
        if (t != nullptr && t->is_string()) {
          const std::string& value = t->get_ref<const std::string&>();
          if (!value.empty()) {
            // Accepts an optional fraction of up to nine digits, so whole
            // seconds need no second attempt.
            if (auto parsed = base::Time::ParseRFC3339(value)) return LastRecord{std::move(*doc), *parsed};
          }
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::Time> readLastLogTimestamp(const std::string& path) {
  std::optional<std::string> tail = readLogTail(path);
  if (!tail) return std::nullopt;
  return lastLogTimestampIn(*tail);
}

std::optional<base::Time> lastLogTimestampIn(std::string_view text) {
  std::optional<LastRecord> last = lastRecordIn(text);
  if (!last) return std::nullopt;
  return last->time;
}

std::optional<std::string> readLastLogMessage(const std::string& path) {
  std::optional<std::string> tail = readLogTail(path);
  if (!tail) return std::nullopt;
  std::optional<LastRecord> last = lastRecordIn(*tail);
  if (!last) return std::nullopt;
  const base::Json* msg = base::FindMember(last->doc, "msg");
  if (msg == nullptr || !msg->is_string()) return std::string();
  return msg->get<std::string>();
}

}  // namespace lifecycle
