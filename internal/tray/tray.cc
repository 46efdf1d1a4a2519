#include "internal/tray/tray.h"

namespace tray {

std::string_view trayCommandName(trayCommand command) {
  switch (command) {
    case trayCommand::kShowStatus:
      return "show_status";
    case trayCommand::kSyncNow:
      return "sync_now";
    case trayCommand::kOpenFolder:
      return "open_folder";
    case trayCommand::kRecouple:
      return "recouple";
    case trayCommand::kExit:
      return "exit";
    case trayCommand::kSaveDiagnosis:
      return "save_diagnosis";
  }
  return "unknown";
}

const base::Error& ErrNoTray() {
  static const base::Error err("no notification area on this system");
  return err;
}

}  // namespace tray
