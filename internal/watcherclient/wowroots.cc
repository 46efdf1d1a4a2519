/*
 * Resolves configured root paths to account files and judges a single folder for the player.
 * Discovery and the folder check both go through versionsOf, which answers with the root itself,
 * its version folders or nothing; DiscoverSavedVariables then lists the accounts of a folder
 * found. DiscoverWoWRoots resolves all roots before it lists accounts, because whether files carry
 * a version, and how its label reads, depends on the other roots too. The folder search takes file
 * system errors as error codes, so a folder that cannot be read counts as absent.
 */
#include "internal/watcherclient/wowroots.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"

namespace watcherclient {
namespace {

namespace fs = std::filesystem;

// A folder's name of the form _name_, as the game names its version folders.
bool isVersionFolderName(std::string_view name) {
  // The minimum of three keeps out "_" and "__", so VersionLabel can cut one character off both
  // ends and still have something left.
  return name.size() >= 3 && name.front() == '_' && name.back() == '_';
}

// A real folder at path (a link is not followed).
bool isRealDir(const fs::path& path) {
  // A failed lookup counts as no folder, so an entry that vanishes during the listing is skipped.
  auto info = base::Lstat(base::PathToUTF8(path));
  return info && !info->isLink && info->isDir;
}

// Unlike isRealDir this follows links, so a root that is itself a link to a version folder is
// accepted. An error gives false.
bool hasAccountDir(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / "WTF" / "Account", ec);
}

// The version folders below a main folder, in name order.
std::vector<fs::path> versionFolders(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  // If the folder cannot be opened or a step fails, the loop ends and the versions found up to
  // then are kept.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathToUTF8(it->path().filename());
    // The name is tested first, so the file system is asked only about entries that could be
    // versions.
    if (isVersionFolderName(name) && isRealDir(it->path()) && hasAccountDir(it->path())) found.push_back(it->path());
  }
  // A directory iterator has no defined order. Sorting by name keeps the results the same from one
  // discovery to the next: _classic_, then _classic_era_, then _retail_.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return found;
}

// The version folders of one root: the root itself when it has WTF/Account,
// else its version folders; none when it is neither.
std::vector<fs::path> versionsOf(std::string_view root) {
  if (base::TrimSpace(root).empty()) return {};
  // Normalising works on the text alone. DiscoverWoWRoots and CheckWoWFolder compare the returned
  // path with their own normalised one to recognise a root that is itself a version folder, so
  // both sides must be normalised alike.
  const fs::path folder = base::PathFromUTF8(root).lexically_normal();
  if (hasAccountDir(folder)) return {folder};
  return versionFolders(folder);
}

std::string folderName(const fs::path& folder) {
  fs::path f = folder;
  // A path with a trailing separator has an empty filename; its parent path is the same folder
  // without the separator.
  if (!f.has_filename()) f = f.parent_path();
  return base::PathToUTF8(f.filename());
}

}  // namespace

std::string VersionLabel(std::string_view folder) {
  if (!isVersionFolderName(folder)) return std::string(folder);
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"ptr", "PTR"}, {"xptr", "XPTR"}, {"ptr2", "PTR 2"}};
  std::string label;
  std::string_view rest = folder.substr(1, folder.size() - 2);
  // Takes one word per pass: "classic_ptr" gives "classic", which becomes "Classic", then "ptr",
  // which the table turns into "PTR", joined as "Classic PTR".
  while (!rest.empty()) {
    const size_t end = rest.find('_');
    std::string word(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Doubled underscores give empty words, which add no extra space to the label.
    if (word.empty()) continue;
    if (auto it = kWords.find(base::ToLowerASCII(word)); it != kWords.end()) {
      word = it->second;
    } else if (word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    if (!label.empty()) label += ' ';
    label += word;
  }
  // A name of underscores alone, such as "___", yields no words and is returned unchanged, so the
  // label is not empty.
  return label.empty() ? std::string(folder) : label;
}

std::vector<AccountSV> WoWDiscovery::Files() const {
  std::vector<AccountSV> all;
  for (const RootDiscovery& root : Roots) {
    // Roots that ended in an error are passed over here; their errors remain readable in Roots.
    if (root.Files) all.insert(all.end(), root.Files->begin(), root.Files->end());
  }
  return all;
}

WoWDiscovery DiscoverWoWRoots(const std::vector<std::string>& roots, const std::vector<std::string>& accounts) {
  WoWDiscovery out;
  std::vector<std::vector<fs::path>> versions;
  versions.reserve(roots.size());
  // versions runs parallel to roots, with an empty list for a root without versions, so one index
  // serves both below.
  for (const std::string& root : roots) versions.push_back(versionsOf(root));
  out.MultiRoot = roots.size() > 1;
  for (size_t i = 0; i < roots.size(); ++i) {
    const fs::path folder = base::PathFromUTF8(roots[i]).lexically_normal();
    // The size alone does not tell a main folder with one version from a version folder; the path
    // does. For C/WoW holding just _retail_, the single entry differs from the root, so MultiRoot
    // becomes true.
    if (versions[i].size() != 1 || versions[i].front() != folder) out.MultiRoot = true;
  }
  if (roots.size() == 1 && versions[0].empty()) out.MultiRoot = false;  // fails as a plain wow_root fails
  if (!out.MultiRoot) {
    for (const std::string& root : roots) out.Roots.push_back({root, DiscoverSavedVariables(root, accounts)});
    return out;
  }

  // A version's name is its label; two installations of the same version
  // are told apart by their folder.
  std::map<std::string, int> labelCount;
  // Counted over all roots before a label is given out, so that the first of two equal versions
  // gets its folder appended as well as the second.
  for (const std::vector<fs::path>& list : versions) {
    for (const fs::path& v : list) labelCount[VersionLabel(folderName(v))]++;
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    // Calling DiscoverSavedVariables on the root itself supplies the error to report, and the
    // entry keeps the root's place in the order.
    if (versions[i].empty()) {
      out.Roots.push_back({roots[i], DiscoverSavedVariables(roots[i], accounts)});
      continue;
    }
    std::vector<AccountSV> files;
    for (const fs::path& v : versions[i]) {
      const std::string dir = base::PathToUTF8(v);
      std::string label = VersionLabel(folderName(v));
      if (labelCount[label] > 1) label += ", " + dir;
      // A version folder that cannot be listed a moment after it was found
      // has no accounts in this pass, like an account without its file.
      auto found = DiscoverSavedVariables(dir, accounts);
      if (!found) continue;
      for (AccountSV& sv : *found) {
        sv.VersionDir = dir;
        sv.Version = label;
        files.push_back(std::move(sv));
      }
    }
    // A root with version folders gets a list even when none of them could be read: it is then
    // empty, not an error.
    out.Roots.push_back({roots[i], std::move(files)});
  }
  return out;
}

WoWFolderCheck CheckWoWFolder(std::string_view folder) {
  WoWFolderCheck check;
  const fs::path path = base::PathFromUTF8(folder).lexically_normal();
  const std::string shown = base::PathToUTF8(path);
  std::error_code ec;
  // kind still has its default kNotWoW here, as it does at the last return.
  if (base::TrimSpace(folder).empty() || !fs::is_directory(path, ec)) {
    check.message = fmt::format("Den Ordner „{}“ gibt es nicht.", shown);
    return check;
  }
  const std::vector<fs::path> versions = versionsOf(shown);
  for (const fs::path& v : versions) {
    // The empty account list means no filter, so one AmberVale.lua of whichever account is enough.
    auto found = DiscoverSavedVariables(base::PathToUTF8(v), {});
    if (found && !found->empty()) check.versionsWithAddon.push_back(VersionLabel(folderName(v)));
  }
  const std::string withAddon = fmt::format("{}", fmt::join(check.versionsWithAddon, ", "));
  // Must come before the main folder case, which tests only that versions is not empty and would
  // also match a version folder.
  if (versions.size() == 1 && versions.front() == path) {
    check.kind = WoWFolderCheck::Kind::kVersionFolder;
    check.message = check.versionsWithAddon.empty()
                        ? fmt::format("„{}“ ist ein WoW-Versionsordner, aber noch ohne AmberVale.lua.", shown)
                        : fmt::format("„{}“ ist ein WoW-Versionsordner mit AmberVale.lua.", shown);
    return check;
  }
  if (!versions.empty()) {
    check.kind = WoWFolderCheck::Kind::kMainFolder;
    check.message =
        check.versionsWithAddon.empty()
            ? fmt::format("„{}“ ist der WoW-Hauptordner, aber noch keine Version hat eine AmberVale.lua.", shown)
            : fmt::format("„{}“ ist der WoW-Hauptordner; AmberVale.lua gefunden für: {}.", shown, withAddon);
    return check;
  }
  // Reached only when no WTF/Account was found, so the name is the one remaining hint that this is
  // a version folder.
  if (isVersionFolderName(folderName(path))) {
    check.kind = WoWFolderCheck::Kind::kNoWTF;
    check.message = fmt::format(
        "Im Ordner „{}“ fehlt WTF\\Account. Ist es der richtige Ordner, starte WoW einmal und melde dich mit einem "
        "Charakter an: dann legt das Spiel WTF\\Account an.",
        shown);
    return check;
  }
  check.message = fmt::format(
      "„{}“ ist kein WoW-Ordner: Er hat weder WTF\\Account noch Versionsordner wie _retail_ oder _classic_. Wähle den "
      "Ordner „World of Warcraft“ oder einen Versionsordner darin.",
      shown);
  return check;
}

}  // namespace watcherclient
