// Systems other than Windows have no notification area that the watcher
// uses: Start says so, and the run command goes on without an icon. No
// trayIcon is ever made here, so its members have nothing to do.
#include "internal/tray/tray.h"

namespace tray {

struct trayIcon::Impl {};

trayIcon::trayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
trayIcon::~trayIcon() = default;

base::Result<std::unique_ptr<trayIcon>> trayIcon::Start(trayStatus::Places /*places*/, trayActions /*actions*/,
                                                        std::shared_ptr<base::Logger> /*logger*/) {
  return std::unexpected(ErrNoTray());
}

void trayIcon::Running(std::string /*wowRoot*/, base::Time /*lastUpload*/) {}
void trayIcon::PreviousRunUnclean() {}
void trayIcon::PollFinished(const runner::PollSummary& /*summary*/) {}
void trayIcon::MarketFinished(const runner::MarketSummary& /*summary*/) {}
void trayIcon::ShowStartFailure(std::string_view /*text*/, base::Duration /*limit*/) {}
bool trayIcon::RestartRequested() const { return false; }

base::Status trayIcon::StartAgain() { return std::unexpected(ErrNoTray()); }

}  // namespace tray
