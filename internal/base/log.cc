#include "internal/base/log.h"

#include <cerrno>
#include <system_error>

#include "internal/base/json.h"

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
  return "INFO";
}

AttrValue::AttrValue(bool v) : value_(v) {}
AttrValue::AttrValue(const base::Error& err) : value_(err) {}
AttrValue::AttrValue(const Time& t) : value_(t) {}
AttrValue::AttrValue(GroupValue group) : value_(std::move(group)) {}

namespace {

void WriteAttrs(JsonWriter& w, const Attr* begin, const Attr* end);

void WriteAttr(JsonWriter& w, const Attr& attr) {
  if (const auto* group = std::get_if<GroupValue>(&attr.value.value())) {
    if (group->attrs.empty()) return;
    const Attr* first = group->attrs.data();
    if (attr.key.empty()) {
      WriteAttrs(w, first, first + group->attrs.size());
      return;
    }
    w.Key(attr.key).BeginObject();
    WriteAttrs(w, first, first + group->attrs.size());
    w.EndObject();
    return;
  }
  w.Key(attr.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, Duration>) {
          w.String(FormatDuration(v));
        } else if constexpr (std::is_same_v<T, base::Error>) {
          w.String(v.message());
        } else if constexpr (std::is_same_v<T, Time>) {
          w.String(v.FormatRFC3339Nano());
        }
        // GroupValue is handled above.
      },
      attr.value.value());
}

void WriteAttrs(JsonWriter& w, const Attr* begin, const Attr* end) {
  for (const Attr* a = begin; a != end; ++a) WriteAttr(w, *a);
}

}  // namespace

Result<size_t> FileSink::Write(std::string_view data) {
  const size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  if (n != data.size() || std::fflush(file_) != 0) {
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(Error::FromErrorCode(std::error_code(err, std::generic_category())));
  }
  return n;
}

Result<size_t> StreamSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  stream_.write(data.data(), static_cast<std::streamsize>(data.size()));
  stream_.flush();
  if (!stream_) {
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

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level, Clock clock)
    : sink_(std::move(sink)), min_level_(min_level), clock_(std::move(clock)) {}

std::string Logger::FormatRecord(Time time, Level level, std::string_view msg, const Attr* begin, const Attr* end) {
  std::string line;
  JsonWriter w(line, {.indent = false, .escape_html = false});
  w.BeginObject();
  w.Key("time").String(time.FormatRFC3339Nano());
  w.Key("level").String(LevelName(level));
  w.Key("msg").String(msg);
  WriteAttrs(w, begin, end);
  w.EndObject();
  line += '\n';
  return line;
}

void Logger::LogAttrs(Level level, std::string_view msg, const Attr* begin, const Attr* end) const {
  if (!Enabled(level) || !sink_) return;
  const Time now = clock_ ? clock_() : Time::Now();
  const std::string line = FormatRecord(now.Local(), level, msg, begin, end);
  std::lock_guard lock(mu_);
  (void)sink_->Write(line);  // a logger has nowhere to report its own failure
}

std::shared_ptr<Logger> DefaultLogger() {
  static const auto* const logger =
      new std::shared_ptr<Logger>(std::make_shared<Logger>(std::make_shared<FileSink>(stdout), Level::kInfo));
  return *logger;
}

}  // namespace base
