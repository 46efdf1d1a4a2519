#include "internal/tray/tray.h"

namespace tray {

std::string_view trayCommandName(TrayCommand command) {
  switch (command) {
    case TrayCommand::kShowStatus:
      return "show_status";
    case TrayCommand::kSyncNow:
      return "sync_now";
    case TrayCommand::kOpenFolder:
      return "open_folder";
    case TrayCommand::kRecouple:
      return "recouple";
    case TrayCommand::kExit:
      return "exit";
    case TrayCommand::kSaveDiagnosis:
      return "save_diagnosis";
    case TrayCommand::kChangeWoWFolder:
      return "change_wow_folder";
    case TrayCommand::kInstallUpdate:
      return "install_update";
  }
  return "unknown";
}

const base::Error& ErrNoTray() {
  static const base::Error err("no notification area on this system");
  return err;
}

}  // namespace tray
