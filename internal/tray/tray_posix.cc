// Systems other than Windows have no notification area that the watcher
// uses: Start says so, and the run command goes on without an icon. No
// trayIcon is ever made here, so its members have nothing to do.
#include "internal/tray/tray.h"

namespace tray {

struct TrayIcon::Impl {};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::Start(TrayStatus::Places /*places*/, TrayActions /*actions*/,
                                                        std::shared_ptr<base::Logger> /*logger*/) {
  return std::unexpected(ErrNoTray());
}

void TrayIcon::Running(std::vector<std::string> /*wowRoots*/, base::Time /*lastUpload*/) {}
void TrayIcon::PreviousRunUnclean() {}
void TrayIcon::PollFinished(const runner::PollSummary& /*summary*/) {}
void TrayIcon::MarketFinished(const runner::MarketSummary& /*summary*/) {}
void TrayIcon::UpdateAvailable(std::string /*version*/) {}
void TrayIcon::InstallUpdate() {}
void TrayIcon::ShowStartFailure(std::string_view /*text*/, base::Duration /*limit*/) {}
bool TrayIcon::RestartRequested() const { return false; }

base::Status TrayIcon::StartAgain() { return std::unexpected(ErrNoTray()); }

}  // namespace tray
