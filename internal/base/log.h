// Structured logging: one JSON object per line.
//
//   log.Info("events upload accepted",
//            {{"account", name}, {"upload_id", id}, {"events_sent", n}});
//
// writes
//
//   {"time":"2026-12-14T06:47:58.123+01:00","level":"INFO","msg":"events upload
//   accepted","account":"Main","upload_id":7,"events_sent":3}
//
// "time" is the record's wall-clock time at the machine's local offset (RFC
// 3339, up to nine fractional digits), then "level" and "msg", then the
// attributes in call order. Records below the logger's level are dropped.
//
// No record line is longer than kMaxLogRecordBytes, whatever its attributes
// hold: a longer one is written with its texts (the message, text and error
// values) cut to an excerpt ("...[N bytes left out]..."), short enough to
// fit, and with a last member "log_record_cut":true; should the attributes
// be too many even then, it keeps only time, level and message.
//
// A Logger is safe for concurrent use: each record is formatted by the
// calling thread and handed to the sink as one complete line in a single
// Write, under the logger's mutex.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The longest record line, its line feed included: a log reader that looks
// at the last 16 KiB of a log always finds a whole record there.
inline constexpr size_t kMaxLogRecordBytes = 16384;

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

struct Attr;

// The attributes of a group; logged as a nested JSON object. A type can log
// as a group by having a method `GroupValue LogValue() const`:
//
//   GroupValue LogValue() const { return {{"device_id", id}, {"device_name", name}}; }
//
// The special members are defined below Attr: a compiler that instantiates
// them where AttrValue's constexpr constructors use them (clang) must see Attr
// complete.
struct GroupValue {
  GroupValue();
  GroupValue(std::initializer_list<Attr> attrs);
  explicit GroupValue(std::vector<Attr> attrs);
  GroupValue(const GroupValue&);
  GroupValue(GroupValue&&) noexcept;
  GroupValue& operator=(const GroupValue&);
  GroupValue& operator=(GroupValue&&) noexcept;
  ~GroupValue();
  std::vector<Attr> attrs;
};

template <class T>
concept LogValuer = requires(const T& v) {
  { v.LogValue() } -> std::convertible_to<GroupValue>;
};

// The value of an attribute: text (JSON string), a signed or unsigned integer
// (JSON number), a bool, a duration (its text, "1m30s"), an error (its
// message), a point in time (RFC 3339 with nanoseconds, at its own offset), or
// a group.
class AttrValue {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view> AttrValue(const S& s)
      : value_(std::string(std::string_view(s))) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) AttrValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  template <class Rep, class Period>
  AttrValue(std::chrono::duration<Rep, Period> d) : value_(std::chrono::duration_cast<Duration>(d)) {}
  template <LogValuer T>
  AttrValue(const T& v) : value_(GroupValue(v.LogValue())) {}
  AttrValue(bool v);
  AttrValue(const base::Error& err);
  AttrValue(const Time& t);
  AttrValue(GroupValue group);

  using Variant = std::variant<std::string, int64_t, uint64_t, bool, Duration, base::Error, Time, GroupValue>;
  const Variant& value() const { return value_; }

 private:
  Variant value_;
};

// A key and a value. A group attribute with an empty key puts its attributes
// into the enclosing object; a group without attributes is left out.
struct Attr {
  Attr(std::string_view key, AttrValue value) : key(key), value(std::move(value)) {}
  std::string key;
  AttrValue value;
};

inline GroupValue::GroupValue() = default;
inline GroupValue::GroupValue(std::initializer_list<Attr> attrs) : attrs(attrs) {}
inline GroupValue::GroupValue(std::vector<Attr> attrs) : attrs(std::move(attrs)) {}
inline GroupValue::GroupValue(const GroupValue&) = default;
inline GroupValue::GroupValue(GroupValue&&) noexcept = default;
inline GroupValue& GroupValue::operator=(const GroupValue&) = default;
inline GroupValue& GroupValue::operator=(GroupValue&&) noexcept = default;
inline GroupValue::~GroupValue() = default;

// A nested group: Group("identity", {{"device_id", 7}}) logs as
// "identity":{"device_id":7}.
inline Attr Group(std::string_view key, std::vector<Attr> attrs) { return Attr(key, GroupValue(std::move(attrs))); }

// Where log lines go. Write gets one whole record line at a time and returns
// the number of bytes written or an error.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
};

// A stdio stream (not owned, not closed), flushed after every write. Thread-
// safe through stdio's own stream lock.
class FileSink : public Sink {
 public:
  explicit FileSink(FILE* file) : file_(file) {}
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;

 private:
  FILE* file_;
};

// A C++ output stream (not owned), flushed after every write. Thread-safe
// through its own mutex; other writers of the same stream are not serialised
// with it.
class StreamSink : public Sink {
 public:
  explicit StreamSink(std::ostream& stream) : stream_(stream) {}
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;

 private:
  std::mutex mu_;
  std::ostream& stream_;  // guarded by mu_
};

// Keeps everything written in memory (for tests). Thread-safe.
class StringSink : public Sink {
 public:
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class Logger {
 public:
  // Records at min_level and above go to sink. clock gives the record time
  // (Time::Now when empty).
  Logger(std::shared_ptr<Sink> sink, Level minLevel, Clock clock = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return level >= minLevel_; }

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    LogAttrs(level, msg, attrs.begin(), attrs.end());
  }
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
    LogAttrs(level, msg, attrs.data(), attrs.data() + attrs.size());
  }

  // The line that Log would write for a record at time `time` (without the
  // level check); for tests and for callers that write lines themselves.
  static std::string FormatRecord(Time time, Level level, std::string_view msg, const Attr* begin, const Attr* end);

 private:
  void LogAttrs(Level level, std::string_view msg, const Attr* begin, const Attr* end) const;

  const std::shared_ptr<Sink> sink_;
  const Level minLevel_;
  const Clock clock_;
  mutable std::mutex mu_;  // one sink write at a time
};

// The process-wide logger used when no other is configured: INFO and above
// to standard output. Never destroyed.
std::shared_ptr<Logger> DefaultLogger();

}  // namespace base
