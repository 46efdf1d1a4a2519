// The WoW folders the watcher watches. Each configured root is either a
// version folder (it has WTF/Account, such as ...\World of Warcraft\_retail_)
// or the game's main folder (...\World of Warcraft), whose version folders
// (_retail_, _classic_, _classic_era_, _ptr_, ...: names of the form _name_)
// have WTF/Account below them. A main folder's version folders are listed
// afresh by every discovery, so a version installed later is found without a
// restart. No function here keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

// One configured root's accounts, or why it gave none.
struct RootDiscovery {
  std::string Root;                            // as configured
  base::Result<std::vector<AccountSV>> Files;  // its version folders' files in order, or its error
};

struct WoWDiscovery {
  // Whether several version folders may be watched: more than one root, or
  // a main folder. Without it the one root's files carry no version and its
  // error is DiscoverSavedVariables's, exactly as for a plain wow_root.
  bool MultiRoot = false;
  std::vector<RootDiscovery> Roots;  // in the order configured

  // The files of every root that was found, in root order.
  std::vector<AccountSV> Files() const;
};

// Discovers the account files below every root (wow_root first, then
// extra_wow_roots), each root's version folders in name order and each
// version folder's accounts as DiscoverSavedVariables lists them. A root that
// is neither a version folder nor a main folder fails as
// DiscoverSavedVariables fails for it ("read <root>/WTF/Account: ...").
// Version folders are not followed through links, as account folders are not.
[[nodiscard]] WoWDiscovery DiscoverWoWRoots(const std::vector<std::string>& roots,
                                            const std::vector<std::string>& accounts);

// The version's name for the player from its folder's name: "_retail_" is
// "Retail", "_classic_era_" "Classic Era", "_ptr_" "PTR", "_classic_ptr_"
// "Classic PTR"; a folder not of the form _name_ keeps its name.
std::string VersionLabel(std::string_view folder);

// What a folder is as a WoW root, for the pages that let the player choose
// it (the setup, the tray): the kind, the versions found with an
// AmberVale.lua, and a German sentence for the player.
struct WoWFolderCheck {
  enum class Kind {
    kVersionFolder,  // has WTF/Account
    kMainFolder,     // has version folders with WTF/Account
    kNoWTF,          // a version folder the game has not started in yet (no WTF)
    kNotWoW,         // neither (also: missing, unreadable)
  };
  Kind kind = Kind::kNotWoW;
  // The versions whose accounts have an AmberVale.lua, by their label.
  std::vector<std::string> versionsWithAddon;
  std::string message;  // German, one sentence, for the player
  bool Usable() const { return kind == Kind::kVersionFolder || kind == Kind::kMainFolder; }
};
WoWFolderCheck CheckWoWFolder(std::string_view folder);

}  // namespace watcherclient
