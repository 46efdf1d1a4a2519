// The notification-area icon on Windows: Shell_NotifyIconW from a thread
// with a hidden top-level window (a message-only window would not hear
// Explorer's "TaskbarCreated" broadcast), the menu, the balloons and the
// status window. Everything that touches the icon or a window runs on that
// thread; the other threads feed the decisions under a mutex and post a
// message.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/fatal.h"
#include "internal/tray/tray.h"
#include "internal/tray/tray_resources.h"

namespace tray {

namespace {

using namespace std::chrono_literals;

constexpr UINT kRefreshMessage = WM_APP + 2;        // the decisions' input changed
constexpr UINT kCoupledMessage = WM_APP + 3;        // coupling anew ended: wParam 1 when it succeeded
constexpr UINT kQuitMessage = WM_APP + 4;           // the icon goes: its thread ends
constexpr UINT kUpdateDoneMessage = WM_APP + 5;     // installing an update ended: lParam its UpdateOutcome*
constexpr UINT kInstallUpdateMessage = WM_APP + 6;  // the unattended update: as the menu's entry, unlogged
constexpr UINT_PTR kTickTimer = 1;                  // decisions that come with time
constexpr UINT_PTR kNoticeTimer = 2;                // a shell that never says when a balloon has gone
constexpr UINT kTickMillis = 60 * 1000;
constexpr UINT kNoticeMillis = 15 * 1000;
// Coupling anew waits this long for the player to type the code.
constexpr auto kCoupleTimeLimit = 30min;

// The window whose icon a crash takes away (fatal.h's cleanup): a crashed
// process leaves its icon behind until the mouse passes over it.
std::atomic<HWND> iconWindow{nullptr};

// Runs while the process is crashing, so it uses only the atomic window handle and a local struct,
// and neither Impl nor its mutex, which may be in any state by then.
void removeIconOnCrash() {
  if (HWND w = iconWindow.load()) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = w;
    data.uID = kTrayIconID;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
}

// The status window: the size it opens with at least, and its layout.
constexpr int kStatusMinWidth = 760;
constexpr int kStatusMinHeight = 480;
constexpr int kStatusMargin = 10;
constexpr int kStatusButtonH = 28;

constexpr int kEditID = 1;
constexpr int kCopyID = 2;
constexpr int kCloseID = 3;

// Where the variable names a file, "WoW-Ordner ändern …" takes the folder
// written in it instead of showing the folder dialog (an empty file: the
// dialog was cancelled). Wine's folder dialog cannot be driven by a test.
constexpr std::string_view kPickedFolderFileVar = "AMBERVALE_TEST_PICKED_FOLDER_FILE";
// The caption of the message box that says how the choice went.
constexpr const wchar_t* kWoWFolderCaption = L"Ambervale Watcher \u2013 WoW-Ordner";
// The caption of the boxes of "Sicherung wiederherstellen …".
constexpr const wchar_t* kRestoreCaption = L"Ambervale Watcher \u2013 Sicherung wiederherstellen";

// The Windows folder dialog, opened in `start`: the folder the player chose,
// or nothing when the dialog was cancelled or could not open.
std::optional<std::string> pickFolder(HWND owner, const std::string& start) {
  if (auto file = base::LookupEnv(kPickedFolderFileVar); file && !file->empty()) {
    base::Result<std::string> picked = base::ReadFile(*file);
    if (!picked || base::TrimSpace(*picked).empty()) return std::nullopt;
    return std::string(base::TrimSpace(*picked));
  }
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::optional<std::string> chosen;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(L"WoW-Ordner w\u00e4hlen");
    IShellItem* folder = nullptr;
    if (!start.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(base::Widen(start).c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    IShellItem* result = nullptr;
    if (SUCCEEDED(dialog->Show(owner)) && SUCCEEDED(dialog->GetResult(&result))) {
      PWSTR path = nullptr;
      if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        chosen = base::Narrow(path);
        CoTaskMemFree(path);
      }
      result->Release();
    }
    dialog->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return chosen;
}

// Copies text into a fixed field of NOTIFYICONDATAW, cut with "…" to fit.
template <size_t N>
void putText(wchar_t (&field)[N], std::string_view utf8) {
  std::wstring text = base::Widen(utf8);
  // With N = 128, a text of 200 units is cut to 126, the ellipsis makes 127, and the terminator
  // takes the last place; 127 units fit uncut.
  if (text.size() >= N) {
    text.resize(N - 2);
    text += L'\u2026';
  }
  wcsncpy(field, text.c_str(), N);
  field[N - 1] = L'\0';
}

// The multi-line edit control breaks lines at "\r\n" only. The text is expected with bare "\n":
// "a\nb" becomes "a\r\nb".
std::wstring withCRLF(std::string_view text) {
  std::wstring wide = base::Widen(text);
  std::wstring out;
  out.reserve(wide.size() + wide.size() / 16);
  for (wchar_t c : wide) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

}  // namespace

struct TrayIcon::Impl {
  Impl(TrayStatus::Places places, TrayActions a, std::shared_ptr<base::Logger> l)
      : actions(std::move(a)), logger(std::move(l)), status(std::chrono::steady_clock::now(), std::move(places)) {}

  TrayActions actions;
  std::shared_ptr<base::Logger> logger;

  std::mutex mu;
  TrayStatus status;  // guarded by mu

  // The icon's thread.
  std::thread thread;
  base::UniqueHandle ready;             // set once the window exists (or could not be made)
  base::UniqueHandle startFailureSeen;  // set when the start-up failure's balloon has gone
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> restart{false};
  std::atomic<bool> iconUp{false};  // iconAdded, for the other threads

  // Owned by the icon's thread.
  UINT taskbarCreated = 0;
  HICON wellIcon = nullptr;
  HICON attentionIcon = nullptr;
  bool iconAdded = false;
  bool refusalLogged = false;
  TrayLook shownLook = TrayLook::kWell;
  std::wstring shownTip;
  std::deque<TrayNotice> notices;
  bool balloonUp = false;
  bool balloonIsStartFailure = false;
  bool coupling = false;
  bool choosingFolder = false;  // the folder dialog or its answer is open
  std::thread updateThread;     // installing an update: joined by the next one, or when the icon goes
  // "Sicherung wiederherstellen …": the choices and the copies of the menu
  // last opened (empty: asked afresh), and whether a restore's boxes are open.
  std::vector<RestoreChoice> restoreChoices;
  std::vector<RestoreEntry> restoreEntries;
  bool restoring = false;
  HWND statusWindow = nullptr;
  HWND statusEdit = nullptr;
  HFONT statusFont = nullptr;

  void run();
  NOTIFYICONDATAW iconData(UINT flags) const;
  void addIcon();
  void refresh();
  void showNextNotice();
  void balloonGone(bool byShell);
  void showMenu();
  void command(TrayCommand cmd);
  void showStatus();
  void saveDiagnosis();
  void layoutStatus();
  void fitStatus(const std::wstring& text, bool opened);
  void coupleAnew();
  void coupled(bool ok, const std::string& outcome);
  void changeWoWFolder();
  void installUpdate();
  void updateDone(const UpdateOutcome& outcome);
  void findRestoreChoices();
  HMENU restoreMenu() const;
  void restoreBackup(size_t entry);
};

namespace {

const std::wstring& trayClass() {
  static const std::wstring name = base::Widen(kTrayWindowClass);
  return name;
}
const std::wstring& statusClass() {
  static const std::wstring name = base::Widen(kStatusWindowClass);
  return name;
}

// The icon's state, which CreateWindowExW hands to WM_NCCREATE and both
// window procedures keep with their window; null before WM_NCCREATE.
TrayIcon::Impl* implOf(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<TrayIcon::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TrayIcon::Impl* impl = implOf(window, message, lparam);
  if (impl == nullptr || message == WM_NCCREATE) return DefWindowProcW(window, message, wparam, lparam);
  if (message == impl->taskbarCreated && message != 0) {
    // Explorer started (again): every icon is gone from its new taskbar.
    impl->iconAdded = false;
    impl->addIcon();
    return 0;
  }
  switch (message) {
    case kTrayCallbackMessage:
      switch (LOWORD(lparam)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          impl->showMenu();
          return 0;
        case WM_LBUTTONDBLCLK:
          impl->command(TrayCommand::kShowStatus);
          return 0;
        case NIN_BALLOONTIMEOUT:
        case NIN_BALLOONHIDE:
        case NIN_BALLOONUSERCLICK:
          impl->balloonGone(/*byShell=*/true);
          return 0;
        default:
          return 0;
      }
    case WM_COMMAND:
      if (HIWORD(wparam) == 0) {
        const int id = LOWORD(wparam);
        if ((id >= static_cast<int>(TrayCommand::kShowStatus) && id <= static_cast<int>(TrayCommand::kInstallUpdate)) ||
            (id >= static_cast<int>(TrayCommand::kRestoreBackup) &&
             id <= static_cast<int>(TrayCommand::kRestoreBackupLast))) {
          impl->command(static_cast<TrayCommand>(id));
        }
      }
      return 0;
    case WM_TIMER:
      if (wparam == kNoticeTimer) {
        impl->balloonGone(/*byShell=*/false);
      } else {
        impl->refresh();
      }
      return 0;
    case kRefreshMessage:
      impl->refresh();
      return 0;
    case kQuitMessage:
      PostQuitMessage(0);
      return 0;
    case kInstallUpdateMessage:
      impl->installUpdate();
      return 0;
    case kUpdateDoneMessage: {
      auto* outcome = reinterpret_cast<UpdateOutcome*>(lparam);
      impl->updateDone(*outcome);
      delete outcome;
      return 0;
    }
    case kCoupledMessage: {
      auto* outcome = reinterpret_cast<std::string*>(lparam);
      impl->coupled(wparam != 0, *outcome);
      delete outcome;
      return 0;
    }
    case WM_CLOSE:
      return 0;  // only the watcher ends this window
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

LRESULT CALLBACK statusWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TrayIcon::Impl* impl = implOf(window, message, lparam);
  if (impl == nullptr || message == WM_NCCREATE) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_SIZE:
      impl->layoutStatus();
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == kCopyID) {
        SendMessageW(impl->statusEdit, EM_SETSEL, 0, -1);
        SendMessageW(impl->statusEdit, WM_COPY, 0, 0);
        SetFocus(impl->statusEdit);
      } else if (LOWORD(wparam) == kCloseID || LOWORD(wparam) == IDCANCEL) {
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      impl->statusWindow = nullptr;
      impl->statusEdit = nullptr;
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

bool registerClasses() {
  // A class name can be registered once per process, so the result of the first attempt is kept
  // and serves later icons too.
  static const bool registered = [] {
    WNDCLASSEXW tray{};
    tray.cbSize = sizeof tray;
    tray.lpfnWndProc = trayWindowProc;
    tray.hInstance = GetModuleHandleW(nullptr);
    tray.lpszClassName = trayClass().c_str();
    WNDCLASSEXW status{};
    status.cbSize = sizeof status;
    status.lpfnWndProc = statusWindowProc;
    status.hInstance = GetModuleHandleW(nullptr);
    status.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    status.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    status.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(AMBERVALE_ICON_WELL));
    status.lpszClassName = statusClass().c_str();
    return RegisterClassExW(&tray) != 0 && RegisterClassExW(&status) != 0;
  }();
  return registered;
}

HICON loadIcon(int id, LPCWSTR fallback) {
  HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  return icon != nullptr ? icon : LoadIconW(nullptr, fallback);
}

}  // namespace

void TrayIcon::Impl::run() {
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  wellIcon = loadIcon(AMBERVALE_ICON_WELL, MAKEINTRESOURCEW(32512));            // IDI_APPLICATION
  attentionIcon = loadIcon(AMBERVALE_ICON_ATTENTION, MAKEINTRESOURCEW(32515));  // IDI_WARNING
  HWND w = nullptr;
  if (registerClasses()) {
    w = CreateWindowExW(0, trayClass().c_str(), L"Ambervale Watcher", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                        GetModuleHandleW(nullptr), this);
  }
  window = w;
  if (w == nullptr) {
    SetEvent(ready.get());
    return;
  }
  // Ready once the icon has been tried: a start that fails at once can then
  // tell whether there is an icon to say so with.
  addIcon();
  SetEvent(ready.get());
  refresh();
  SetTimer(w, kTickTimer, kTickMillis, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (statusWindow != nullptr && IsDialogMessageW(statusWindow, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (iconAdded) {
    lifecycle::setFatalCleanup(nullptr);
    iconWindow = nullptr;
    NOTIFYICONDATAW data = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (statusWindow != nullptr) DestroyWindow(statusWindow);
  if (statusFont != nullptr) DeleteObject(statusFont);
  DestroyWindow(w);
  // Its download has been cancelled with the watcher's stop.
  if (updateThread.joinable()) updateThread.join();
}

NOTIFYICONDATAW TrayIcon::Impl::iconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconID;
  data.uFlags = flags;
  return data;
}

void TrayIcon::Impl::addIcon() {
  NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = shownLook == TrayLook::kAttention ? attentionIcon : wellIcon;
  putText(data.szTip, shownTip.empty() ? std::string("Ambervale Watcher läuft") : base::Narrow(shownTip));
  iconAdded = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  iconUp = iconAdded;
  if (iconAdded) {
    iconWindow = window.load();
    lifecycle::setFatalCleanup(removeIconOnCrash);
  }
  if (iconAdded) {
    refusalLogged = false;
    showNextNotice();
  } else if (!refusalLogged) {
    // Said once until an icon is added: Explorer may not run (yet).
    refusalLogged = true;
    logger->Warn("tray icon not added", {{"error", "the notification area refused the icon"}});
  }
}

void TrayIcon::Impl::refresh() {
  const auto now = std::chrono::steady_clock::now();
  TrayLook look;
  std::string tip;
  std::vector<TrayNotice> due;
  {
    std::lock_guard lock(mu);
    look = status.Look(now);
    tip = status.Tooltip(base::Time::Now().Local(), now);
    due = status.TakeNotices(now);
  }
  const std::wstring wideTip = base::Widen(tip);
  if (look != shownLook || wideTip != shownTip) {
    shownLook = look;
    shownTip = wideTip;
    if (iconAdded) {
      NOTIFYICONDATAW data = iconData(NIF_ICON | NIF_TIP);
      data.hIcon = look == TrayLook::kAttention ? attentionIcon : wellIcon;
      putText(data.szTip, tip);
      Shell_NotifyIconW(NIM_MODIFY, &data);
    }
  }
  for (TrayNotice& n : due) {
    notices.push_back(std::move(n));
  }
  showNextNotice();
}

void TrayIcon::Impl::showNextNotice() {
  if (balloonUp || notices.empty() || !iconAdded) return;
  // Taken first: while Shell_NotifyIconW waits for the shell, this thread
  // handles messages sent to it, which may come back here.
  const TrayNotice n = std::move(notices.front());
  notices.pop_front();
  balloonUp = true;
  balloonIsStartFailure = n.cause == TrayCause::kStartFailed;
  NOTIFYICONDATAW data = iconData(NIF_INFO);
  putText(data.szInfoTitle, n.title);
  putText(data.szInfo, n.text);
  data.dwInfoFlags = NIIF_WARNING;
  if (Shell_NotifyIconW(NIM_MODIFY, &data) == FALSE) {
    // Tried again with the next change.
    notices.push_front(n);
    balloonUp = false;
    return;
  }
  logger->Info("notification shown", {{"cause", trayCauseName(n.cause)}});
  SetTimer(window, kNoticeTimer, kNoticeMillis, nullptr);
}

void TrayIcon::Impl::balloonGone(bool byShell) {
  if (!balloonUp) return;
  KillTimer(window, kNoticeTimer);
  // Only the shell knows when the player has seen it; the timer only makes
  // room for the next one.
  if (balloonIsStartFailure && !byShell) return;
  if (balloonIsStartFailure) SetEvent(startFailureSeen.get());
  balloonUp = false;
  showNextNotice();
}

void TrayIcon::Impl::showMenu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const auto item = [&](TrayCommand cmd, const wchar_t* text, bool enabled = true) {
    AppendMenuW(menu, static_cast<UINT>(MF_STRING | (enabled ? 0 : MF_GRAYED)), static_cast<UINT_PTR>(cmd), text);
  };
  std::optional<std::string> update;
  {
    std::lock_guard lock(mu);
    update = status.OfferedUpdate();
  }
  if (update) {
    item(TrayCommand::kInstallUpdate, base::Widen(TrayStatus::UpdateMenuText(*update)).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  item(TrayCommand::kShowStatus, L"Status anzeigen");
  item(TrayCommand::kSaveDiagnosis, L"Diagnose speichern \u2026");
  item(TrayCommand::kSyncNow, L"Jetzt synchronisieren");
  item(TrayCommand::kOpenFolder, L"Ambervale-Ordner öffnen");
  item(TrayCommand::kRecouple, L"Neu koppeln \u2026", !coupling);
  item(TrayCommand::kChangeWoWFolder, L"WoW-Ordner \u00e4ndern \u2026", !choosingFolder);
  findRestoreChoices();
  if (HMENU restore = restoreMenu(); restore != nullptr) {
    AppendMenuW(menu, static_cast<UINT>(MF_POPUP | (restoring ? MF_GRAYED : 0)), reinterpret_cast<UINT_PTR>(restore),
                L"Sicherung wiederherstellen \u2026");
  }
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  item(TrayCommand::kExit, L"Beenden");
  SetMenuDefaultItem(menu, static_cast<UINT>(TrayCommand::kShowStatus), FALSE);
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the player clicks elsewhere only if its window is in
  // the foreground, and only after a message has followed it.
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void TrayIcon::Impl::command(TrayCommand cmd) {
  logger->Info("tray menu command", {{"command", trayCommandName(cmd)}});
  if (const int id = static_cast<int>(cmd); id >= static_cast<int>(TrayCommand::kRestoreBackup)) {
    restoreBackup(static_cast<size_t>(id - static_cast<int>(TrayCommand::kRestoreBackup)));
    return;
  }
  switch (cmd) {
    case TrayCommand::kShowStatus:
      showStatus();
      return;
    case TrayCommand::kSyncNow:
      if (actions.syncNow) actions.syncNow();
      return;
    case TrayCommand::kOpenFolder: {
      const auto result = reinterpret_cast<INT_PTR>(
          ShellExecuteW(window, L"open", base::Widen(actions.folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (result <= 32) {
        logger->Warn("tray command failed", {{"command", trayCommandName(cmd)},
                                             {"error", "could not open " + actions.folder + " (" +
                                                           std::to_string(static_cast<long long>(result)) + ")"}});
      }
      return;
    }
    case TrayCommand::kRecouple:
      coupleAnew();
      return;
    case TrayCommand::kExit:
      if (actions.exit) actions.exit();
      return;
    case TrayCommand::kSaveDiagnosis:
      saveDiagnosis();
      return;
    case TrayCommand::kChangeWoWFolder:
      changeWoWFolder();
      return;
    case TrayCommand::kInstallUpdate:
      installUpdate();
      return;
    case TrayCommand::kRestoreBackup:
    case TrayCommand::kRestoreBackupLast:
      return;  // above
  }
}

// A fixed file in the Ambervale folder, not a save dialog: the player need
// not choose a place, and finds it at once in the Explorer window that opens
// with the file selected, ready to attach to a message.
void TrayIcon::Impl::saveDiagnosis() {
  std::string state;
  {
    std::lock_guard lock(mu);
    state = status.StateText(base::Time::Now().Local(), std::chrono::steady_clock::now());
  }
  if (!actions.saveDiagnosis) return;
  base::Result<std::string> path = actions.saveDiagnosis(state);
  std::string text;
  if (path) {
    logger->Info("diagnosis saved", {{"path", *path}});
    const std::wstring select = L"/select,\"" + base::Widen(*path) + L"\"";
    ShellExecuteW(window, L"open", L"explorer.exe", select.c_str(), nullptr, SW_SHOWNORMAL);
    text = "Die Diagnose liegt unter\n" + *path +
           "\n\nDer Ordner ist im Explorer geöffnet, die Datei markiert. Schicke sie an den Support; sie enthält "
           "keinen Schlüssel und keinen Kopplungscode.";
  } else {
    logger->Warn("tray command failed",
                 {{"command", trayCommandName(TrayCommand::kSaveDiagnosis)}, {"error", path.error()}});
    text = "Die Diagnose konnte nicht gespeichert werden: " + path.error().message();
  }
  // Its own thread: the icon goes on while the box waits for the player.
  std::thread([text = base::Widen(text)] {
    MessageBoxW(nullptr, text.c_str(), L"Ambervale Watcher \u2013 Diagnose",
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }).detach();
}

void TrayIcon::Impl::showStatus() {
  // What the icon knows comes first, then the local report for copying.
  const TrayReport report = actions.statusReport ? actions.statusReport() : TrayReport{};
  std::string overview;
  {
    std::lock_guard lock(mu);
    overview = status.Overview(report.accounts, base::Time::Now().Local(), std::chrono::steady_clock::now());
  }
  const std::wstring text = withCRLF(overview + "\n\n" + report.text);
  const bool opened = statusWindow == nullptr;
  if (statusWindow == nullptr) {
    statusWindow = CreateWindowExW(0, statusClass().c_str(), L"Ambervale Watcher \u2013 Status", WS_OVERLAPPEDWINDOW,
                                   CW_USEDEFAULT, CW_USEDEFAULT, kStatusMinWidth, kStatusMinHeight, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), this);
    if (statusWindow == nullptr) return;
    // Lines longer than the widest window the screen holds wrap.
    statusEdit =
        CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                        WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                        0, 0, 0, 0, statusWindow, reinterpret_cast<HMENU>(kEditID), GetModuleHandleW(nullptr), nullptr);
    HWND copy = CreateWindowExW(0, L"BUTTON", L"Kopieren", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0,
                                0, statusWindow, reinterpret_cast<HMENU>(kCopyID), GetModuleHandleW(nullptr), nullptr);
    HWND close =
        CreateWindowExW(0, L"BUTTON", L"Schließen", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0,
                        statusWindow, reinterpret_cast<HMENU>(kCloseID), GetModuleHandleW(nullptr), nullptr);
    if (statusFont == nullptr) {
      statusFont = CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN, L"Consolas");
    }
    const auto gui = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    if (statusEdit != nullptr && statusFont != nullptr) {
      SendMessageW(statusEdit, WM_SETFONT, reinterpret_cast<WPARAM>(statusFont), FALSE);
    }
    if (copy != nullptr) SendMessageW(copy, WM_SETFONT, gui, FALSE);
    if (close != nullptr) SendMessageW(close, WM_SETFONT, gui, FALSE);
    layoutStatus();
  }
  if (statusEdit != nullptr) SetWindowTextW(statusEdit, text.c_str());
  fitStatus(text, opened);
  ShowWindow(statusWindow, SW_SHOWNORMAL);
  SetForegroundWindow(statusWindow);
  if (statusEdit != nullptr) {
    // The headline in sight: the caret at the start, nothing selected.
    SetFocus(statusEdit);
    SendMessageW(statusEdit, EM_SETSEL, 0, 0);
    SendMessageW(statusEdit, EM_SCROLLCARET, 0, 0);
  }
}

void TrayIcon::Impl::fitStatus(const std::wstring& text, bool opened) {
  if (statusWindow == nullptr || statusEdit == nullptr) return;
  // The text's extent in the edit control's font.
  int textW = 0, textH = 0;
  if (HDC dc = GetDC(statusEdit); dc != nullptr) {
    HGDIOBJ old =
        SelectObject(dc, statusFont != nullptr ? static_cast<HGDIOBJ>(statusFont) : GetStockObject(SYSTEM_FONT));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    int lines = 0;
    for (size_t start = 0; start <= text.size(); ++lines) {
      size_t end = text.find(L"\r\n", start);
      if (end == std::wstring::npos) end = text.size();
      SIZE size{};
      if (end > start && GetTextExtentPoint32W(dc, text.data() + start, static_cast<int>(end - start), &size)) {
        textW = std::max(textW, static_cast<int>(size.cx));
      }
      start = end + 2;
    }
    textH = lines * static_cast<int>(metrics.tmHeight);
    SelectObject(dc, old);
    ReleaseDC(statusEdit, dc);
  }
  // Around it: the edit control's margins, border and scroll bar, the
  // window's margins, the buttons' row and the frame.
  const LRESULT editMargins = SendMessageW(statusEdit, EM_GETMARGINS, 0, 0);
  const int inner = LOWORD(editMargins) + HIWORD(editMargins) + 4 * GetSystemMetrics(SM_CXEDGE) + 8;
  RECT want{0, 0, textW + inner + GetSystemMetrics(SM_CXVSCROLL) + 2 * kStatusMargin,
            textH + 4 * GetSystemMetrics(SM_CYEDGE) + 8 + 3 * kStatusMargin + kStatusButtonH};
  AdjustWindowRectEx(&want, WS_OVERLAPPEDWINDOW, FALSE, 0);
  RECT now{};
  GetWindowRect(statusWindow, &now);
  // Within the screen's work area, never smaller than it opened, and one
  // that the player made larger stays so.
  RECT area{};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoW(MonitorFromWindow(statusWindow, MONITOR_DEFAULTTONEAREST), &monitor)) {
    area = monitor.rcWork;
  } else {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  const int areaW = area.right - area.left, areaH = area.bottom - area.top;
  const int floorW = opened ? kStatusMinWidth : static_cast<int>(now.right - now.left);
  const int floorH = opened ? kStatusMinHeight : static_cast<int>(now.bottom - now.top);
  const int width = std::min(std::max(floorW, static_cast<int>(want.right - want.left)), areaW);
  const int height = std::min(std::max(floorH, static_cast<int>(want.bottom - want.top)), areaH);
  // Moved in where the wider window would leave the work area.
  const int x =
      std::max(static_cast<int>(area.left), std::min(static_cast<int>(now.left), static_cast<int>(area.right) - width));
  const int y =
      std::max(static_cast<int>(area.top), std::min(static_cast<int>(now.top), static_cast<int>(area.bottom) - height));
  SetWindowPos(statusWindow, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TrayIcon::Impl::layoutStatus() {
  if (statusWindow == nullptr) return;
  RECT r{};
  GetClientRect(statusWindow, &r);
  const int margin = kStatusMargin, buttonW = 110, buttonH = kStatusButtonH;
  const int width = r.right - r.left, height = r.bottom - r.top;
  const int buttonsY = height - margin - buttonH;
  if (statusEdit != nullptr) MoveWindow(statusEdit, margin, margin, width - 2 * margin, buttonsY - 2 * margin, TRUE);
  MoveWindow(GetDlgItem(statusWindow, kCloseID), width - margin - buttonW, buttonsY, buttonW, buttonH, TRUE);
  MoveWindow(GetDlgItem(statusWindow, kCopyID), width - 2 * (margin + buttonW), buttonsY, buttonW, buttonH, TRUE);
}

void TrayIcon::Impl::coupleAnew() {
  if (coupling) return;  // its console is open already
  coupling = true;
  // The console window waits for the player, the icon must not: the
  // coupling runs on a thread of its own, which reports to the window (and
  // is left behind if the watcher stops meanwhile).
  std::thread([w = window.load(), program = actions.consoleProgram, args = actions.coupleArgs] {
    // The console window closes with the program: it waits for a key first,
    // so that the player reads how it went.
    base::Result<int> code =
        base::RunInConsole(program, args, kCoupleTimeLimit, {std::string(lifecycle::kKeepConsoleOpenVar) + "=1"});
    auto* outcome = new std::string(code ? "exit code " + std::to_string(*code) : code.error().message());
    if (PostMessageW(w, kCoupledMessage, code && *code == 0 ? 1 : 0, reinterpret_cast<LPARAM>(outcome)) == FALSE) {
      delete outcome;
    }
  }).detach();
}

void TrayIcon::Impl::coupled(bool ok, const std::string& outcome) {
  coupling = false;
  if (!ok) {
    logger->Warn("coupling anew did not finish, the watcher keeps its coupling", {{"outcome", outcome}});
    {
      std::lock_guard lock(mu);
      status.CouplingAnewFailed();
    }
    refresh();
    return;
  }
  logger->Info("coupled anew, restarting the watcher");
  restart = true;
  if (actions.exit) actions.exit();
}

// The folder dialog, the same checks as the setup's folder page, then
// config.toml's wow_root; the watcher takes the folder from its next cycle.
// A folder that fails the checks changes nothing, and the player reads why.
void TrayIcon::Impl::changeWoWFolder() {
  if (choosingFolder || !actions.changeWoWFolder) return;
  choosingFolder = true;
  std::string start;
  {
    std::lock_guard lock(mu);
    if (const std::vector<std::string>& roots = status.WoWRoots(); !roots.empty()) start = roots.front();
  }
  if (std::optional<std::string> folder = pickFolder(window, start)) {
    const WoWFolderOutcome outcome = actions.changeWoWFolder(*folder);
    if (outcome.changed) {
      logger->Info("wow folder changed", {{"wow_root", *folder}});
      {
        std::lock_guard lock(mu);
        status.Running(outcome.roots, base::Time());
      }
      refresh();
    } else {
      logger->Warn("wow folder not changed", {{"wow_root", *folder}, {"error", outcome.message}});
    }
    MessageBoxW(window, base::Widen(outcome.message).c_str(), kWoWFolderCaption,
                MB_OK | MB_SETFOREGROUND | (outcome.changed ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  choosingFolder = false;
}

// The download and the checks take a while: they run on a thread of their
// own, which tells the progress to the icon and its outcome to the window.
void TrayIcon::Impl::installUpdate() {
  if (!actions.installUpdate) return;
  {
    std::lock_guard lock(mu);
    if (!status.OfferedUpdate()) return;  // none, or one under way
    status.UpdateLoading(0, 0);
  }
  refresh();
  if (updateThread.joinable()) updateThread.join();  // the last one has ended: it posted its outcome
  updateThread = std::thread([this, w = window.load()] {
    int shown = -1;  // the percentage last told
    const auto progress = [&](int64_t bytes, int64_t total) {
      const int percent = total > 0 ? static_cast<int>(std::clamp<int64_t>(bytes, 0, total) * 100 / total) : 0;
      if (percent == shown) return;
      shown = percent;
      {
        std::lock_guard lock(mu);
        status.UpdateLoading(bytes, total);
      }
      PostMessageW(w, kRefreshMessage, 0, 0);
    };
    auto* outcome = new UpdateOutcome(actions.installUpdate(progress));
    if (PostMessageW(w, kUpdateDoneMessage, 0, reinterpret_cast<LPARAM>(outcome)) == FALSE) delete outcome;
  });
}

void TrayIcon::Impl::updateDone(const UpdateOutcome& outcome) {
  {
    std::lock_guard lock(mu);
    if (outcome.started) {
      status.UpdateInstalling();
    } else {
      status.UpdateFailed(outcome.reason);
    }
  }
  refresh();
}

void TrayIcon::Impl::findRestoreChoices() {
  restoreChoices = actions.restoreChoices ? actions.restoreChoices() : std::vector<RestoreChoice>{};
  restoreEntries = RestoreEntries(restoreChoices, base::Time::Now().Local());
  const auto most = static_cast<size_t>(static_cast<int>(TrayCommand::kRestoreBackupLast) -
                                        static_cast<int>(TrayCommand::kRestoreBackup) + 1);
  if (restoreEntries.size() > most) restoreEntries.resize(most);
}

// The copies of the one account with copies, or a submenu per account;
// null when no account has one. The menu that it is put in owns it.
HMENU TrayIcon::Impl::restoreMenu() const {
  if (restoreEntries.empty()) return nullptr;
  HMENU top = CreatePopupMenu();
  if (top == nullptr) return nullptr;
  HMENU current = nullptr;
  size_t currentAccount = restoreChoices.size();
  const bool perAccount = restoreEntries.back().account != restoreEntries.front().account;
  for (size_t i = 0; i < restoreEntries.size(); ++i) {
    const RestoreEntry& entry = restoreEntries[i];
    if (!perAccount) {
      current = top;
    } else if (entry.account != currentAccount) {
      currentAccount = entry.account;
      current = CreatePopupMenu();
      if (current == nullptr) break;
      AppendMenuW(top, MF_POPUP, reinterpret_cast<UINT_PTR>(current),
                  base::Widen(restoreChoices[entry.account].account.Name).c_str());
    }
    AppendMenuW(current, MF_STRING,
                static_cast<UINT_PTR>(static_cast<int>(TrayCommand::kRestoreBackup) + static_cast<int>(i)),
                base::Widen(entry.label).c_str());
  }
  return top;
}

// "Sicherung wiederherstellen …": the player confirms the account and the
// copy, the runner puts it back (Runner::RestoreBackup, refused while WoW
// runs), and the player reads what was done.
void TrayIcon::Impl::restoreBackup(size_t index) {
  if (restoring || !actions.restore) return;
  // A command that no menu of this run showed (sent to the window) takes the
  // copies as the menu would show them now.
  if (restoreEntries.empty()) findRestoreChoices();
  if (index >= restoreEntries.size()) {
    logger->Warn("tray command failed", {{"command", "restore_backup"}, {"error", "no such copy in the menu"}});
    return;
  }
  restoring = true;
  const RestoreEntry entry = restoreEntries[index];
  const runner::RestoreAccount account = restoreChoices[entry.account].account;
  const int answer = MessageBoxW(window, base::Widen(RestoreQuestion(account.Name, entry.label)).c_str(),
                                 kRestoreCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND);
  if (answer == IDYES) {
    const base::Result<runner::Restored> outcome = actions.restore(account, entry.copy);
    if (outcome) {
      logger->Info(
          "saved variables file restored from a copy",
          {{"account", account.Name}, {"path", outcome->Target}, {"copy", outcome->Copy}, {"kept", outcome->Kept}});
    } else if (const auto* running = outcome.error().As<runner::WoWRunning>()) {
      logger->Warn("restore refused while wow runs (file untouched)",
                   {{"account", account.Name}, {"path", account.Target}, {"executable", running->Executable}});
    } else {
      logger->Warn("tray command failed", {{"command", "restore_backup"}, {"error", outcome.error()}});
    }
    MessageBoxW(window, base::Widen(RestoreOutcomeText(outcome, account.Name, entry.label)).c_str(), kRestoreCaption,
                MB_OK | MB_SETFOREGROUND | (outcome ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  // The next menu, or command, asks afresh.
  restoreChoices.clear();
  restoreEntries.clear();
  restoring = false;
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::Start(TrayStatus::Places places, TrayActions actions,
                                                        std::shared_ptr<base::Logger> logger) {
  auto impl = std::make_unique<Impl>(std::move(places), std::move(actions), std::move(logger));
  impl->ready.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->startFailureSeen.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->ready || !impl->startFailureSeen) {
    return std::unexpected(base::SystemError("tray icon"));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  WaitForSingleObject(impl->ready.get(), INFINITE);
  if (impl->window.load() == nullptr) {
    impl->thread.join();
    return std::unexpected(base::Error("tray icon: its window could not be made"));
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() {
  if (!impl_) return;
  // The icon's thread leaves its loop and removes the icon.
  PostMessageW(impl_->window, kQuitMessage, 0, 0);
  impl_->thread.join();
}

void TrayIcon::Running(std::vector<std::string> wowRoots, base::Time lastUpload) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.Running(std::move(wowRoots), lastUpload);
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
}

void TrayIcon::PreviousRunUnclean() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.PreviousRunUnclean();
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
}

void TrayIcon::PollFinished(const runner::PollSummary& summary) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.PollFinished(summary, base::Time::Now(), std::chrono::steady_clock::now());
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
}

void TrayIcon::MarketFinished(const runner::MarketSummary& summary) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.MarketFinished(summary, std::chrono::steady_clock::now());
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
}

void TrayIcon::UpdateAvailable(std::string version) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.UpdateAvailable(std::move(version));
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
}

void TrayIcon::InstallUpdate() { PostMessageW(impl_->window, kInstallUpdateMessage, 0, 0); }

void TrayIcon::ShowStartFailure(std::string_view text, base::Duration limit) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->status.StartFailed(text);
  }
  PostMessageW(impl_->window, kRefreshMessage, 0, 0);
  if (!impl_->iconUp) return;  // nothing to show it with
  WaitForSingleObject(impl_->startFailureSeen.get(),
                      static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

bool TrayIcon::RestartRequested() const { return impl_->restart; }

// The same program with the arguments it was given (commandLineArguments
// reads them from the UTF-16 command line on Windows; it needs no argv).
base::Status TrayIcon::StartAgain() {
  base::Result<std::string> program = base::ExecutablePath();
  if (!program) return std::unexpected(base::Wrapf(program.error(), "start again"));
  if (base::Status started = base::StartDetached(*program, lifecycle::commandLineArguments(0, nullptr)); !started) {
    return std::unexpected(base::Wrapf(started.error(), "start again"));
  }
  return base::Ok();
}

}  // namespace tray
