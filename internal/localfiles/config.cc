/*
 * Reads, checks and writes the watcher's TOML settings. Loading starts from the defaults, moves
 * non-ASCII characters out of the parser's way, overlays the keys found and then trims the values.
 * Server address, update address, poll interval and update mode are judged by separate checks, so
 * a config that loads may still fail one of them. Saving takes two routes: one writes the whole
 * file anew from a Config, the other changes only the wow_root line and keeps the rest of the
 * player's text. Both end in an atomic write of a private file.
 */
#include "internal/localfiles/config.h"

#include <toml++/toml.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/localfiles/acl.h"

namespace localfiles {
namespace {

constexpr base::Duration kMinPollInterval = std::chrono::seconds(1);

// toml++ 3.3 has undefined behaviour (an "unreachable" branch) when it asks
// whether some non-ASCII characters are white space, which it does in many
// places of valid and invalid text. So the parser sees every character of the
// Basic Multilingual Plane beyond ASCII moved to the private-use plane 15
// (U+F0000 plus the code point, so U+F0080 to U+FFFFF), which it treats like
// any other letter, and the values read are moved back. Characters of that
// range in the text itself, written as they are or as an escape in a basic
// string, would come back changed: they are refused. The rest of plane 15
// passes unchanged. A byte-order mark at the start is dropped, as toml++ does
// itself. Invalid UTF-8 is left for the parser to report.
constexpr char32_t kShift = 0xF0000;

// The lower bound leaves out U+F0000 to U+F007F, since ASCII is never moved and nothing maps
// there.
bool Shifted(char32_t r) { return r >= kShift + 0x80 && r < kShift + 0x10000; }

// Copies the text token by token while tracking strings and comments, because only an escape
// inside a basic string can produce a character that ShiftBack would wrongly move. One character
// stays one character, though it may take more bytes: U+00E9 becomes U+F00E9, two bytes becoming
// four.
[[nodiscard]] base::Result<std::string> ShiftForParser(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t line = 1, column = 1;
  // Line and column are captured by reference, so the message gives the position of the token
  // being read when it is called.
  auto unsupported = [&](char32_t r) {
    return std::unexpected(
        base::Errorf("line {}, column {}: unsupported character U+{:X}", line, column, static_cast<uint32_t>(r)));
  };
  // Where the text is, as far as escapes are concerned: they count in basic
  // strings only (quoted keys too), not in literal strings and comments.
  enum class In { kOther, kComment, kBasic, kMultiBasic, kLiteral, kMultiLiteral } in = In::kOther;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const std::string_view rest = text.substr(i);
      size_t n = 1;  // bytes of the token taken
      switch (in) {
        case In::kOther:
          // The triple quotes are tested before the single ones; otherwise the opening of a
          // multi-line string would look like an empty string followed by a new one. Quotes after
          // '#' open nothing until the line ends.
          if (c == '#') {
            in = In::kComment;
          } else if (rest.starts_with("\"\"\"")) {
            in = In::kMultiBasic, n = 3;
          } else if (c == '"') {
            in = In::kBasic;
          } else if (rest.starts_with("'''")) {
            in = In::kMultiLiteral, n = 3;
          } else if (c == '\'') {
            in = In::kLiteral;
          }
          break;
        case In::kComment:
          if (c == '\n') in = In::kOther;
          break;
        case In::kBasic:
        case In::kMultiBasic:
          // The backslash is normally taken together with the character after it. A newline there
          // is left for the next round, so that it still ends a one-line string.
          if (c == '\\' && rest.size() > 1) {
            const size_t digits = rest[1] == 'u' ? 4 : rest[1] == 'U' ? 8 : 0;
            uint32_t r = 0;
            size_t got = 0;
            // The bound stops at the end of the text, so a cut-off escape yields fewer digits than
            // needed and is left for the parser to judge. Eight hex digits just fill the 32 bits
            // of r.
            for (; got < digits && got + 2 < rest.size(); ++got) {
              const char h = static_cast<char>(rest[got + 2] | 0x20);  // lower case for letters
              if (h >= '0' && h <= '9') {
                r = r * 16 + static_cast<uint32_t>(h - '0');
              } else if (h >= 'a' && h <= 'f') {
                r = r * 16 + static_cast<uint32_t>(h - 'a' + 10);
              } else {
                break;
              }
            }
            if (digits != 0 && got == digits && Shifted(r)) return unsupported(r);
            // An escaped quote does not end the string; a character beyond
            // ASCII after the backslash is moved like any other.
            n = rest[1] == '\n' || static_cast<unsigned char>(rest[1]) >= 0x80 ? 1 : 2;
          } else if (in == In::kMultiBasic && rest.starts_with("\"\"\"")) {
            in = In::kOther, n = rest.find_first_not_of('"');  // up to two quotes belong to the string
            // The run of quotes reaches the end of the text, so all of it is taken.
            if (n == std::string_view::npos) n = rest.size();
          } else if (in == In::kBasic && (c == '"' || c == '\n')) {
            in = In::kOther;
          }
          break;
        case In::kLiteral:
          // A newline ends a one-line string here even without its closing quote. This keeps one
          // broken line from changing how the following lines are read.
          if (c == '\'' || c == '\n') in = In::kOther;
          break;
        case In::kMultiLiteral:
          if (rest.starts_with("'''")) {
            in = In::kOther, n = rest.find_first_not_of('\'');
            if (n == std::string_view::npos) n = rest.size();
          }
          break;
      }
      // The position moves only after the token was examined, so an error points at its first
      // character. Multi-line tokens reset the column at each newline.
      for (size_t k = 0; k < n; ++k) {
        const char ch = text[i + k];
        line += ch == '\n';
        column = ch == '\n' ? 1 : column + 1;
      }
      out.append(rest.substr(0, n));
      i += n;
      continue;
    }
    // Beyond ASCII the string state does not matter: characters are moved in comments and keys as
    // well, because the parser looks at those too.
    const base::DecodedRune r = base::DecodeUTF8(text.substr(i));
    if (!r.valid) {
      out += text.substr(i, r.size);
    } else if (Shifted(r.rune)) {
      return unsupported(r.rune);
    } else {
      // Characters above U+FFFF, such as U+1F600, are passed as they are, and ShiftBack leaves
      // them alone because they are outside its range.
      base::AppendUTF8(out, r.rune <= 0xFFFF ? r.rune + kShift : r.rune);
    }
    i += r.size;
    ++column;
  }
  return out;
}

// Undoes ShiftForParser in a value or message from the parser.
std::string ShiftBack(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeUTF8(s.substr(i));
    // U+F00E9 becomes U+00E9 again. Anything outside the moved range, invalid bytes included, is
    // copied as it stands.
    if (r.valid && Shifted(r.rune)) {
      base::AppendUTF8(out, r.rune - kShift);
    } else {
      out += s.substr(i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// A missing key is no error and leaves out untouched, which is how the defaults in the Config
// survive. A key of another type is an error and is not converted.
[[nodiscard]] base::Status ReadString(const toml::table& table, std::string_view key, std::string& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return base::Ok();
  const auto* value = node->as_string();
  if (value == nullptr) {
    return std::unexpected(base::Errorf("{}: expected a string, got {}", key, TypeName(*node)));
  }
  out = ShiftBack(value->get());
  return base::Ok();
}

[[nodiscard]] base::Status ReadStringList(const toml::table& table, std::string_view key,
                                          std::vector<std::string>& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return base::Ok();
  const auto* array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(base::Errorf("{}: expected an array of strings, got {}", key, TypeName(*node)));
  }
  // Elements are gathered apart and moved over at the end, so a wrong element leaves out as it
  // was. An empty array does replace the list.
  std::vector<std::string> values;
  for (size_t i = 0; i < array->size(); ++i) {
    const auto* s = array->get(i)->as_string();
    if (s == nullptr) {
      return std::unexpected(base::Errorf("{}[{}]: expected a string, got {}", key, i, TypeName(*array->get(i))));
    }
    values.push_back(ShiftBack(s->get()));
  }
  out = std::move(values);
  return base::Ok();
}

// The caller's cfg is taken by value and overlaid, so keys missing from the text keep its values.
// Keys not named here are ignored, and the first one of a wrong type ends the reading.
[[nodiscard]] base::Result<Config> Decode(std::string_view text, Config cfg) {
  ASSIGN_OR_RETURN(std::string shifted, ShiftForParser(text));
  toml::parse_result parsed = toml::parse(shifted);
  // An error held in the result, instead of thrown, is what toml++ offers when built without
  // exceptions. Its description may quote moved characters, hence ShiftBack.
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return std::unexpected(base::Errorf("line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                                        ShiftBack(e.description())));
  }
  const toml::table& table = parsed.table();
  RETURN_IF_ERROR(ReadString(table, "server_url", cfg.ServerURL));
  RETURN_IF_ERROR(ReadString(table, "wow_root", cfg.WoWRoot));
  RETURN_IF_ERROR(ReadString(table, "poll_interval", cfg.PollInterval));
  RETURN_IF_ERROR(ReadStringList(table, "accounts", cfg.Accounts));
  RETURN_IF_ERROR(ReadString(table, "locale", cfg.Locale));
  RETURN_IF_ERROR(ReadStringList(table, "extra_wow_roots", cfg.ExtraWoWRoots));
  RETURN_IF_ERROR(ReadString(table, "update_url", cfg.UpdateURL));
  RETURN_IF_ERROR(ReadString(table, "auto_update", cfg.AutoUpdate));
  return cfg;
}

// A TOML basic string: double quotes, with the quote, the backslash and
// control characters escaped. TOML files are UTF-8, so other text is refused.
[[nodiscard]] base::Result<std::string> TomlString(std::string_view s) {
  if (!base::IsValidUTF8(s)) return std::unexpected(base::Errorf("value {} is not valid UTF-8", base::Quote(s)));
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes of multi-byte characters would be negative and pass for control
    // characters in the test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string NormalizeServerURL(std::string_view url) {
  url = base::TrimSpace(url);
  // Trimming after each removed slash handles mixed endings: "host/ /" becomes "host/ ", then
  // "host/", then "host". Text of slashes and spaces alone ends up empty.
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
    url = base::TrimSpace(url);
  }
  return std::string(url);
}

// Each call returns the same object, built on the first one. CheckServerURL wraps it, which adds
// the offending URL to the message.
const base::Error& ErrPlainHTTPServer() {
  static const base::Error err = base::Error::Sentinel("plain http is only allowed to a loopback address");
  return err;
}

namespace {

// Whether `host` (the URL's host, brackets kept) names this machine's
// loopback interface.
bool isLoopbackHost(std::string_view host) {
  // The name is accepted in any letter case, but the IPv6 address only in this one spelling.
  if (base::ToLowerASCII(host) == "localhost" || host == "[::1]") return true;
  // Exactly four decimal parts of at most three digits, each 0-255, the
  // first 127.
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    // Up to four digits are read so that a fourth can be noticed and refused, while the value
    // stays below 10000 and cannot overflow.
    while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9') {
      value = value * 10 + (host[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (parts == 0) first = value;
    host.remove_prefix(digits);
    ++parts;
    if (parts < 4) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
  }
  return host.empty() && first == 127;
}

}  // namespace

base::Status CheckServerURL(std::string_view url) {
  url = base::TrimSpace(url);
  constexpr std::string_view kPlain = "http://";
  if (url.size() < kPlain.size() || base::ToLowerASCII(url.substr(0, kPlain.size())) != kPlain) return base::Ok();
  std::string_view authority = url.substr(kPlain.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address contains colons itself, so it is cut after its bracket: "[::1]:8080" gives
  // "[::1]". Other hosts end at the first colon, if there is one.
  if (host.starts_with('[')) {
    if (size_t end = host.find(']'); end != std::string_view::npos) host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (isLoopbackHost(host)) return base::Ok();
  return std::unexpected(base::Wrapf(ErrPlainHTTPServer(), "server url {}", base::Quote(url)));
}

Config DefaultConfig() {
  Config cfg;
  cfg.ServerURL = std::string(kDefaultServerURL);
  cfg.PollInterval = std::string(kDefaultPollInterval);
  cfg.UpdateURL = std::string(kDefaultUpdateURL);
  return cfg;
}

// Takes the environment as a lookup, so callers can supply their own. LOCALAPPDATA comes first,
// then the platform's config folder, then .config under the home folder; blank values count as
// unset. The last resort is a relative path, which depends on the working directory.
std::string DefaultConfigDirFrom(const EnvLookup& env) {
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  if (std::string local(base::TrimSpace(get("LOCALAPPDATA"))); !local.empty()) {
    return base::JoinPath(local, "Ambervale", "watcher");
  }
  const PlatformUserDirs dirs = PlatformUserDirsFrom(env);
  if (!base::TrimSpace(dirs.configDir).empty()) return base::JoinPath(dirs.configDir, "Ambervale", "watcher");
  if (!base::TrimSpace(dirs.home).empty()) return base::JoinPath(dirs.home, ".config", "ambervale", "watcher");
  return "watcher";
}

std::string DefaultConfigDir() { return DefaultConfigDirFrom(base::LookupEnv); }

// The flag tells whether the file's text was obtained. A missing file gives the defaults with
// false, a failed read gives an error with false, and text that does not parse gives an error with
// true.
Loaded<Config> LoadConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return {DefaultConfig(), false};
    return {std::unexpected(base::Wrapf(text.error(), "read config {}", path)), false};
  }
  auto cfg = ParseConfig(*text);
  if (!cfg) return {std::unexpected(base::Wrapf(cfg.error(), "parse config {}", path)), true};
  return {std::move(cfg), true};
}

base::Result<Config> ParseConfig(std::string_view text) {
  ASSIGN_OR_RETURN(Config cfg, Decode(text, DefaultConfig()));
  cfg.ServerURL = NormalizeServerURL(cfg.ServerURL);
  // Tested after normalising, so a value made only of slashes falls back to the default too.
  if (cfg.ServerURL.empty()) cfg.ServerURL = std::string(kDefaultServerURL);
  cfg.WoWRoot = std::string(base::TrimSpace(cfg.WoWRoot));
  cfg.PollInterval = std::string(base::TrimSpace(cfg.PollInterval));
  if (cfg.PollInterval.empty()) cfg.PollInterval = std::string(kDefaultPollInterval);
  cfg.Locale = std::string(base::TrimSpace(cfg.Locale));
  // A blank update_url stays empty and is not refilled: only leaving the key out selects the
  // default, and CheckUpdateURL accepts an empty value.
  cfg.UpdateURL = std::string(base::TrimSpace(cfg.UpdateURL));
  cfg.AutoUpdate = std::string(base::TrimSpace(cfg.AutoUpdate));
  std::erase_if(cfg.ExtraWoWRoots, [](std::string& root) {
    root = std::string(base::TrimSpace(root));
    return root.empty();
  });
  return cfg;
}

std::vector<std::string> Config::WoWRoots() const {
  // The main folder is always the first entry, even when it is empty, so the result never has zero
  // elements.
  std::vector<std::string> roots = {WoWRoot};
  roots.insert(roots.end(), ExtraWoWRoots.begin(), ExtraWoWRoots.end());
  return roots;
}

// The first three keys are always written. The others are left out where their absence reads back
// as the same value: empty lists, an empty locale or auto_update, and an update_url equal to the
// default. A value that is not valid UTF-8 fails the whole encoding.
base::Result<std::string> EncodeConfig(const Config& cfg) {
  std::string out = "# Ambervale Watcher configuration\n";
  auto line = [&](std::string_view key, std::string_view value) -> base::Status {
    ASSIGN_OR_RETURN(std::string quoted, TomlString(value));
    out += fmt::format("{} = {}\n", key, quoted);
    return base::Ok();
  };
  RETURN_IF_ERROR(line("server_url", cfg.ServerURL));
  RETURN_IF_ERROR(line("wow_root", cfg.WoWRoot));
  RETURN_IF_ERROR(line("poll_interval", cfg.PollInterval));
  auto list = [&](std::string_view key, const std::vector<std::string>& values) -> base::Status {
    if (values.empty()) return base::Ok();
    out += fmt::format("{} = [", key);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSIGN_OR_RETURN(std::string quoted, TomlString(values[i]));
      // Two accounts "a" and "b" give accounts = ["a", "b"].
      out += (i == 0 ? "" : ", ") + quoted;
    }
    out += "]\n";
    return base::Ok();
  };
  RETURN_IF_ERROR(list("accounts", cfg.Accounts));
  if (!cfg.Locale.empty()) RETURN_IF_ERROR(line("locale", cfg.Locale));
  RETURN_IF_ERROR(list("extra_wow_roots", cfg.ExtraWoWRoots));
  if (cfg.UpdateURL != kDefaultUpdateURL) RETURN_IF_ERROR(line("update_url", cfg.UpdateURL));
  if (!cfg.AutoUpdate.empty()) RETURN_IF_ERROR(line("auto_update", cfg.AutoUpdate));
  return out;
}

// Builds the file from cfg alone, so comments and unknown keys in an existing file are lost;
// SetConfigWoWRoot is the route that keeps them. Encoding is finished before the file is touched,
// so a value that cannot be encoded leaves the old file in place.
base::Status SaveConfig(const std::string& path, Config cfg) {
  if (base::TrimSpace(cfg.ServerURL).empty()) cfg.ServerURL = std::string(kDefaultServerURL);
  cfg.ServerURL = NormalizeServerURL(cfg.ServerURL);
  if (base::TrimSpace(cfg.PollInterval).empty()) cfg.PollInterval = std::string(kDefaultPollInterval);
  auto text = EncodeConfig(cfg);
  if (!text) return std::unexpected(base::Wrapf(text.error(), "encode config"));
  return atomicWritePrivateFile(path, *text);
}

namespace {

// The key of a top-level "key = value" line, without quotes; "[" for a
// table's header; empty for any other line.
std::string_view lineKey(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.starts_with('[')) return "[";
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = base::TrimSpace(line.substr(0, eq));
  // The length test keeps a lone quote, which is both first and last character, from being
  // stripped twice. A commented-out line yields a key starting with '#', which matches nothing.
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return key;
}

}  // namespace

// Edits line by line instead of decoding and encoding, which preserves the player's comments,
// order and unknown keys. The first top-level wow_root line is replaced where it stands, further
// ones are dropped, and a comment on a replaced line goes with it.
base::Result<std::string> WithWoWRoot(std::string_view text, std::string_view root) {
  ASSIGN_OR_RETURN(std::string quoted, TomlString(root));
  const std::string wanted = fmt::format("wow_root = {}\n", quoted);
  std::string out;
  bool written = false;
  bool inTable = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    const std::string_view key = lineKey(line);
    // Once a header has been seen, the rest of the text belongs to tables, so the key must be
    // written before it. A wow_root inside a table is another key and is kept.
    if (key == "[" && !inTable) {
      inTable = true;
      // Top-level keys come before the first table.
      if (!written) out += wanted;
      written = true;
    }
    if (!inTable && key == "wow_root") {
      if (!written) out += wanted;
      written = true;
      continue;
    }
    out += line;
    // A last line without a newline gets one, or the key appended below would run into it.
    if (!line.ends_with('\n')) out += '\n';
  }
  if (!written) out += wanted;
  // Lines are matched without regard to multi-line values, so the result is parsed again before it
  // is handed out. Leftovers of a value that spanned several lines show up here as an error.
  // ParseConfig trims the folder, so the comparison trims root as well.
  ASSIGN_OR_RETURN(Config cfg, ParseConfig(out));
  if (cfg.WoWRoot != base::TrimSpace(root))
    return std::unexpected(base::Errorf("wow_root did not take the new folder"));
  return out;
}

base::Status SetConfigWoWRoot(const std::string& path, std::string_view root) {
  auto text = base::ReadFile(path);
  std::string old;
  if (text) {
    old = std::move(*text);
  } else if (base::IsNotExist(text.error())) {
    // A missing file is treated as one holding just the heading. Any other read error stops here,
    // since going on would replace the player's settings with a nearly empty file.
    old = "# Ambervale Watcher configuration\n";
  } else {
    return std::unexpected(base::Wrapf(text.error(), "read config {}", path));
  }
  auto changed = WithWoWRoot(old, root);
  if (!changed) return std::unexpected(base::Wrapf(changed.error(), "set wow_root in {}", path));
  return atomicWritePrivateFile(path, *changed);
}

const base::Error& ErrBadAutoUpdate() {
  static const base::Error err = base::Error::Sentinel("auto_update must be \"ask\" or \"install\"");
  return err;
}

const base::Error& ErrPlainUpdateURL() {
  static const base::Error err = base::Error::Sentinel("update_url must be an https url or empty");
  return err;
}

base::Result<AutoUpdateMode> Config::AutoUpdateSetting() const {
  // Trimmed again because a Config need not come from ParseConfig. Blank means ask; letter case
  // counts, so "Install" is an error.
  const std::string_view text = base::TrimSpace(AutoUpdate);
  if (text.empty() || text == kAutoUpdateAsk) return AutoUpdateMode::kAsk;
  if (text == kAutoUpdateInstall) return AutoUpdateMode::kInstall;
  return std::unexpected(base::Wrapf(ErrBadAutoUpdate(), "auto_update {}", base::Quote(text)));
}

base::Status Config::CheckUpdateURL() const {
  const std::string_view url = base::TrimSpace(UpdateURL);
  constexpr std::string_view kScheme = "https://";
  if (url.empty() || (url.size() > kScheme.size() && base::ToLowerASCII(url.substr(0, kScheme.size())) == kScheme)) {
    return base::Ok();
  }
  return std::unexpected(base::Wrapf(ErrPlainUpdateURL(), "update_url {}", base::Quote(url)));
}

base::Result<base::Duration> Config::PollDuration() const {
  std::string_view text = base::TrimSpace(PollInterval);
  if (text.empty()) return std::chrono::seconds(30);
  auto d = base::ParseDuration(text);
  if (!d) return std::unexpected(base::Wrapf(d.error(), "invalid poll_interval {}", base::Quote(text)));
  // Exactly one second is accepted; half a second, zero or a negative duration is refused.
  if (*d < kMinPollInterval) {
    return std::unexpected(base::Errorf("poll_interval {} is below minimum {}", base::FormatDuration(*d),
                                        base::FormatDuration(kMinPollInterval)));
  }
  return *d;
}

}  // namespace localfiles
