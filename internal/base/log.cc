/*
 * Builds a log record as one line of JSON and passes it to a sink. LogAttrs filters by level,
 * takes the time, gets the line from FormatRecord and writes it under the logger's mutex.
 * FormatRecord calls FormatLine again with smaller text limits while the line is too long. Below
 * that, WriteAttrs and WriteAttr call each other to descend into nested groups.
 */
#include "internal/base/log.h"

#include <cerrno>
#include <system_error>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"

namespace base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a number that is no enumerator: static_cast<Level>(2) passes an INFO logger's
  // level check and is labelled INFO.
  return "INFO";
}

AttrValue::AttrValue(bool v) : value_(v) {}
AttrValue::AttrValue(const base::Error& err) : value_(err) {}
AttrValue::AttrValue(const Time& t) : value_(t) {}
AttrValue::AttrValue(GroupValue group) : value_(std::move(group)) {}

namespace {

// Text values of a record longer than `cap` bytes (no limit when 0) are
// written as their Excerpt.
void WriteAttrs(JsonWriter& w, const Attr* begin, const Attr* end, size_t cap);

void WriteText(JsonWriter& w, std::string_view text, size_t cap) {
  if (cap == 0 || text.size() <= cap) {
    w.String(text);
  } else {
    w.String(Excerpt(text, cap));
  }
}

void WriteAttr(JsonWriter& w, const Attr& attr, size_t cap) {
  if (const auto* group = std::get_if<GroupValue>(&attr.value.value())) {
    // Must return before the key is written, since a key without a value is not valid JSON. Only
    // direct emptiness counts: a group "a" holding just an empty group "b" still gives "a":{}.
    if (group->attrs.empty()) return;
    const Attr* first = group->attrs.data();
    if (attr.key.empty()) {
      WriteAttrs(w, first, first + group->attrs.size(), cap);
      return;
    }
    w.Key(attr.key).BeginObject();
    WriteAttrs(w, first, first + group->attrs.size(), cap);
    w.EndObject();
    return;
  }
  w.Key(attr.key);
  // A type added to Variant without a branch here would still compile, but leave its key without a
  // value.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          WriteText(w, v, cap);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, Duration>) {
          w.String(FormatDuration(v));
        } else if constexpr (std::is_same_v<T, base::Error>) {
          WriteText(w, v.message(), cap);
        } else if constexpr (std::is_same_v<T, Time>) {
          w.String(v.FormatRFC3339Nano());
        }
        // GroupValue is handled above.
      },
      attr.value.value());
}

void WriteAttrs(JsonWriter& w, const Attr* begin, const Attr* end, size_t cap) {
  for (const Attr* a = begin; a != end; ++a) WriteAttr(w, *a, cap);
}

// One record line; texts are cut to `cap` bytes (see WriteAttrs), and a cut
// record says so in a last member "log_record_cut". Without attributes
// when `with_attrs` is false.
std::string FormatLine(Time time, Level level, std::string_view msg, const Attr* begin, const Attr* end, size_t cap,
                       bool withAttrs) {
  std::string line;
  JsonWriter w(line, {.indent = false, .escapeHtml = false});
  w.BeginObject();
  w.Key("time").String(time.FormatRFC3339Nano());
  w.Key("level").String(LevelName(level));
  w.Key("msg");
  WriteText(w, msg, cap);
  if (withAttrs) WriteAttrs(w, begin, end, cap);
  // A nonzero cap marks a retry, so the member appears even if no text exceeded that cap.
  if (cap != 0) w.Key("log_record_cut").Bool(true);
  w.EndObject();
  line += '\n';
  return line;
}

}  // namespace

Result<size_t> FileSink::Write(std::string_view data) {
  const size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  if (n != data.size() || std::fflush(file_) != 0) {
    // An errno of 0 would make an error code that means success, so EIO replaces it.
    return std::unexpected(Error::FromErrorCode(ErrnoCode(errno != 0 ? errno : EIO)));
  }
  return n;
}

Result<size_t> StreamSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  stream_.write(data.data(), static_cast<std::streamsize>(data.size()));
  stream_.flush();
  if (!stream_) {
    // Stream error bits stay set until cleared; without this, one failed write would make all
    // later ones fail.
    stream_.clear();
    return std::unexpected(Error::FromErrorCode(std::make_error_code(std::errc::io_error)));
  }
  return data.size();
}

Result<size_t> StringSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return data.size();
}

std::string StringSink::contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level minLevel, Clock clock)
    : sink_(std::move(sink)), minLevel_(minLevel), clock_(std::move(clock)) {}

std::string Logger::FormatRecord(Time time, Level level, std::string_view msg, const Attr* begin, const Attr* end) {
  std::string line = FormatLine(time, level, msg, begin, end, /*cap=*/0, /*with_attrs=*/true);
  // Shorter and shorter texts until the record fits; a record whose
  // attributes are too many even then keeps its message only.
  for (size_t cap : {4096u, 1024u, 256u, 64u}) {
    if (line.size() <= kMaxLogRecordBytes) return line;
    line = FormatLine(time, level, msg, begin, end, cap, /*with_attrs=*/true);
  }
  if (line.size() <= kMaxLogRecordBytes) return line;
  return FormatLine(time, level, msg, begin, end, kExcerptBytes, /*with_attrs=*/false);
}

void Logger::LogAttrs(Level level, std::string_view msg, const Attr* begin, const Attr* end) const {
  if (!Enabled(level) || !sink_) return;
  const Time now = clock_ ? clock_() : Time::Now();
  const std::string line = FormatRecord(now.Local(), level, msg, begin, end);
  // Taken after formatting, so threads may write records out of time order. The mutex is not
  // recursive: a sink must not log to this same logger from Write.
  std::lock_guard lock(mu_);
  (void)sink_->Write(line);  // a logger has nowhere to report its own failure
}

std::shared_ptr<Logger> DefaultLogger() {
  // The pointer is leaked on purpose, so destructors of other static objects can still log during
  // exit.
  static const auto* const logger =
      new std::shared_ptr<Logger>(std::make_shared<Logger>(std::make_shared<FileSink>(stdout), Level::kInfo));
  return *logger;
}

}  // namespace base
