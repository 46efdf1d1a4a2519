/*
 * Maps menu command ids to their log names and supplies the one shared error for systems without a
 * notification area.
 */
#include "internal/tray/tray.h"

namespace tray {

std::string_view trayCommandName(TrayCommand command) {
  const auto id = static_cast<int>(command);
  // Tested before the switch because ids inside the range have no enumerator: 1102, the third
  // copy, would otherwise end up as "unknown".
  if (id >= static_cast<int>(TrayCommand::kRestoreBackup) && id <= static_cast<int>(TrayCommand::kRestoreBackupLast)) {
    return "restore_backup";
  }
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
    case TrayCommand::kRestoreBackup:
    case TrayCommand::kRestoreBackupLast:
      return "restore_backup";
  }
  // Reached by a cast id outside the enumerators and the range, such as 1050.
  return "unknown";
}

const base::Error& ErrNoTray() {
  // Built on the first call, so the returned reference stays valid afterwards.
  static const base::Error err("no notification area on this system");
  return err;
}

}  // namespace tray
