/*
 * Builds WoW folder layouts below a temporary directory and checks what discovery, the labels and
 * the folder check make of them. The fixture creates the files and folders, turns short relative
 * names into absolute roots, and flattens a discovery into strings, so that a whole result can be
 * compared with a table. Expected paths are built with the same helper as the roots, which keeps
 * them right on platforms with other separators. DiscoverSavedVariables runs for real, so its
 * account order, filter and error texts are part of what is checked.
 */
#include "internal/watcherclient/wowroots.h"

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace watcherclient {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Two "drives" in a temporary folder: C and D.
class WoWRootsTest : public ::testing::Test {
 protected:
  // Normalised because discovery reports version folders in normalised form, and the tests compare
  // the strings exactly.
  fs::path At(const std::string& rel) const { return (dir_.path() / rel).lexically_normal(); }
  // Creating the account file also creates WTF/Account, which is what makes versionDir count as a
  // version folder.
  void AddFile(const std::string& versionDir, const std::string& account) {
    testing_util::WriteFile(At(versionDir) / "WTF" / "Account" / account / "SavedVariables" / "AmberVale.lua",
                            "AmbervaleDB = { format_version = 1 }");
  }
  void AddFolder(const std::string& rel) { fs::create_directories(At(rel)); }
  std::vector<std::string> Roots(const std::vector<std::string>& rel) const {
    std::vector<std::string> roots;
    for (const std::string& r : rel) roots.push_back(At(r).string());
    return roots;
  }
  // Per root: its files as "name @ version folder" (relative), or "error: ...".
  std::vector<std::vector<std::string>> Listing(const WoWDiscovery& found) const {
    std::vector<std::vector<std::string>> out;
    for (const RootDiscovery& root : found.Roots) {
      std::vector<std::string> files;
      if (!root.Files) {
        files.push_back("error: " + root.Files.error().message());
      } else {
        for (const AccountSV& sv : *root.Files) {
          const std::string dir =
              sv.VersionDir.empty() ? "" : fs::path(sv.VersionDir).lexically_relative(dir_.path()).generic_string();
          files.push_back(sv.Name() + " @ " + dir);
          if (!dir.empty()) {
            // A mismatch here fails the calling test but lets the listing go on. Without a version
            // folder there is nothing to build the expected path from, so the check is left out.
            EXPECT_EQ(fs::path(sv.Path), At(dir) / "WTF" / "Account" / sv.Account / "SavedVariables" / "AmberVale.lua");
          }
        }
      }
      out.push_back(files);
    }
    return out;
  }

  // GoogleTest creates a new fixture object for each test, so the layout of one test does not
  // reach the next.
  testing_util::TempDir dir_;
};

TEST_F(WoWRootsTest, LayoutsTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // version folder, account
    std::vector<std::string> folders;                        // further folders
    std::vector<std::string> roots;
    bool multiRoot;
    std::vector<std::vector<std::string>> want;  // per root
  };
  // Ends before the system's own reason, whose wording differs between platforms; the loop below
  // compares error entries by prefix.
  const std::string missingRead = "error: read " + At("D/Games/WoW/WTF/Account").string() + ": ";
  // The rows cover both values of MultiRoot. The same _retail_ folder gives "ABC" when it is the
  // only root, but "A (Retail)" once a second root is configured, even a missing one. Data has
  // WTF/Account but not the name of a version, while _ptr_ and _beta_ have the name but no
  // WTF/Account, so all three are left out. Two _retail_ folders under different roots both carry
  // their full path in the label.
  const std::vector<Case> cases = {
      {"one version folder",
       {{"C/WoW/_retail_", "12345678#1"}, {"C/WoW/_retail_", "ABC"}},
       {},
       {"C/WoW/_retail_"},
       false,
       {{"12345678#1 @ ", "ABC @ "}}},
      {"main folder, same account in two versions",
       {{"C/WoW/_retail_", "12345678#1"}, {"C/WoW/_classic_era_", "12345678#1"}, {"C/WoW/_classic_era_", "B"}},
       {},
       {"C/WoW"},
       true,
       {{"12345678#1 (Classic Era) @ C/WoW/_classic_era_", "B (Classic Era) @ C/WoW/_classic_era_",
         "12345678#1 (Retail) @ C/WoW/_retail_"}}},
      {"main folder and an extra root on another drive",
       {{"C/WoW/_retail_", "A"}, {"D/Games/WoW/_classic_", "A"}},
       {},
       {"C/WoW", "D/Games/WoW"},
       true,
       {{"A (Retail) @ C/WoW/_retail_"}, {"A (Classic) @ D/Games/WoW/_classic_"}}},
      {"a version without WTF, a folder that is no version, a version as a file",
       {{"C/WoW/_retail_", "A"}, {"C/WoW/Data", "X"}},
       {"C/WoW/_ptr_/Interface", "C/WoW/_beta_/WTF"},
       {"C/WoW"},
       true,
       {{"A (Retail) @ C/WoW/_retail_"}}},
      {"two installations of the same version",
       {{"C/WoW/_retail_", "A"}, {"D/WoW/_retail_", "A"}},
       {},
       {"C/WoW", "D/WoW/_retail_"},
       true,
       {{"A (Retail, " + At("C/WoW/_retail_").string() + ") @ C/WoW/_retail_"},
        {"A (Retail, " + At("D/WoW/_retail_").string() + ") @ D/WoW/_retail_"}}},
      {"a missing extra root beside a working one",
       {{"C/WoW/_retail_", "A"}},
       {},
       {"C/WoW/_retail_", "D/Games/WoW"},
       true,
       {{"A (Retail) @ C/WoW/_retail_"}, {missingRead}}},
      {"a main folder without versions, alone, fails as today",
       {},
       {"C/WoW/Data"},
       {"C/WoW"},
       false,
       {{"error: read " + At("C/WoW/WTF/Account").string() + ": "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary directory, so the drives are emptied first; otherwise versions
    // of an earlier row would turn up in a later one. Removing a folder that does not exist is no
    // error.
    fs::remove_all(dir_.path() / "C");
    fs::remove_all(dir_.path() / "D");
    for (const auto& [version, account] : c.files) AddFile(version, account);
    for (const std::string& folder : c.folders) AddFolder(folder);
    const WoWDiscovery found = DiscoverWoWRoots(Roots(c.roots), {});
    EXPECT_EQ(found.MultiRoot, c.multiRoot);
    const auto got = Listing(found);
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // A row that expects an error must have exactly that one entry; other rows are compared in
      // full, order included.
      if (!c.want[i].empty() && c.want[i][0].starts_with("error: ")) {
        ASSERT_EQ(got[i].size(), 1u);
        EXPECT_THAT(got[i][0], ::testing::StartsWith(c.want[i][0]));
      } else {
        EXPECT_THAT(got[i], ElementsAreArray(c.want[i]));
      }
    }
  }
}

// A single version folder must give the same result as calling DiscoverSavedVariables directly,
// with no version in the name: "Bob", not "Bob (Retail)". The filter "bob" also shows that case is
// ignored and that alice is dropped.
TEST_F(WoWRootsTest, OneVersionFolderIsDiscoveredExactlyAsBefore) {
  AddFile("C/WoW/_retail_", "Bob");
  AddFile("C/WoW/_retail_", "alice");
  // The trailing slash is added by hand because Roots would not produce one. It checks that such a
  // root is still recognised as a version folder and is reported as configured.
  const std::string root = At("C/WoW/_retail_").string() + "/";
  const WoWDiscovery found = DiscoverWoWRoots({root}, {"bob"});
  ASSERT_EQ(found.Roots.size(), 1u);
  auto before = DiscoverSavedVariables(root, {"bob"});
  ASSERT_OK(before);
  ASSERT_OK(found.Roots[0].Files);
  ASSERT_EQ(found.Roots[0].Files->size(), 1u);
  EXPECT_EQ((*found.Roots[0].Files)[0].Path, (*before)[0].Path);
  EXPECT_EQ((*found.Roots[0].Files)[0].Name(), "Bob");
  EXPECT_EQ(found.Roots[0].Root, root);
}

// Both discoveries get the same roots, so the second result can differ only because the folders
// are listed again. The new version comes first, as _anniversary_ sorts before _retail_.
TEST_F(WoWRootsTest, VersionInstalledLaterIsFoundByTheNextDiscovery) {
  AddFile("C/WoW/_retail_", "A");
  const std::vector<std::string> roots = Roots({"C/WoW"});
  EXPECT_THAT(Listing(DiscoverWoWRoots(roots, {})), ElementsAre(ElementsAre("A (Retail) @ C/WoW/_retail_")));
  AddFile("C/WoW/_anniversary_", "A");
  EXPECT_THAT(Listing(DiscoverWoWRoots(roots, {})),
              ElementsAre(ElementsAre("A (Anniversary) @ C/WoW/_anniversary_", "A (Retail) @ C/WoW/_retail_")));
}

TEST_F(WoWRootsTest, AccountFilterHoldsInEveryVersion) {
  AddFile("C/WoW/_retail_", "A");
  AddFile("C/WoW/_retail_", "B");
  AddFile("C/WoW/_classic_", "a");
  // The filter is padded and in upper case, yet it matches "a" in one version and "A" in the
  // other, so it is trimmed and compared without regard to case. B is dropped.
  EXPECT_THAT(Listing(DiscoverWoWRoots(Roots({"C/WoW"}), {" A "})),
              ElementsAre(ElementsAre("a (Classic) @ C/WoW/_classic_", "A (Retail) @ C/WoW/_retail_")));
}

// Covers capitalised words, words from the table alone and after another word, a name without the
// underscores, and "___", which holds no word and comes back as it is.
TEST(VersionLabelTest, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"_retail_", "Retail"},
                                                                  {"_classic_", "Classic"},
                                                                  {"_classic_era_", "Classic Era"},
                                                                  {"_anniversary_", "Anniversary"},
                                                                  {"_ptr_", "PTR"},
                                                                  {"_xptr_", "XPTR"},
                                                                  {"_beta_", "Beta"},
                                                                  {"_classic_ptr_", "Classic PTR"},
                                                                  {"WoW Classic", "WoW Classic"},
                                                                  {"___", "___"}};
  for (const auto& [folder, label] : cases) EXPECT_EQ(VersionLabel(folder), label) << folder;
}

TEST_F(WoWRootsTest, CheckWoWFolderSaysWhatAFolderIs) {
  AddFile("C/WoW/_retail_", "A");
  // Has the account folder but no AmberVale.lua: it counts as a version folder, yet is missing
  // from the versions listed for C/WoW.
  AddFolder("C/WoW/_classic_/WTF/Account");
  // Has the name of a version but no WTF, which leads to kNoWTF when it is checked by itself.
  AddFolder("C/WoW/_ptr_/Interface");
  AddFolder("C/Other");
  struct Case {
    std::string folder;
    WoWFolderCheck::Kind kind;
    std::vector<std::string> versions;
    std::string message;
  };
  // The messages are fragments, since the full sentence contains the temporary path; that path is
  // checked separately in the loop, with its German quotation marks.
  const std::vector<Case> cases = {
      {"C/WoW",
       WoWFolderCheck::Kind::kMainFolder,
       {"Retail"},
       "ist der WoW-Hauptordner; AmberVale.lua gefunden für: Retail."},
      {"C/WoW/_retail_",
       WoWFolderCheck::Kind::kVersionFolder,
       {"Retail"},
       "ist ein WoW-Versionsordner mit AmberVale.lua."},
      {"C/WoW/_classic_", WoWFolderCheck::Kind::kVersionFolder, {}, "aber noch ohne AmberVale.lua."},
      {"C/WoW/_ptr_", WoWFolderCheck::Kind::kNoWTF, {}, "starte WoW einmal"},
      {"C/Other", WoWFolderCheck::Kind::kNotWoW, {}, "ist kein WoW-Ordner"},
      {"C/Missing", WoWFolderCheck::Kind::kNotWoW, {}, "gibt es nicht."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const WoWFolderCheck check = CheckWoWFolder(At(c.folder).string());
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_THAT(check.versionsWithAddon, ElementsAreArray(c.versions));
    EXPECT_THAT(check.message, HasSubstr(c.message));
    EXPECT_THAT(check.message, HasSubstr("„" + At(c.folder).string() + "“"));
  }
  // The advice to start the game is for a version folder only.
  EXPECT_THAT(CheckWoWFolder(At("C/Other").string()).message, ::testing::Not(HasSubstr("starte WoW")));
}

}  // namespace
}  // namespace watcherclient
