// ambervale-guidriver: plays a player's part in the installer's pages, for
// the installer tests under Wine (scripts/test-installer.sh). It finds the
// installer's windows by their titles and controls, types into its fields,
// ticks boxes, presses its buttons and answers its message boxes, one step
// after the other:
//
//   ambervale-guidriver STEP...
//
//   window TITLE        waits for the wizard window whose title holds TITLE
//                       (one with Next, Cancel and Back buttons); the later
//                       steps act on it
//   page TEXT           waits until the window shows a control holding TEXT
//   edit N TEXT         sets the text of the window's N-th text field (from 0)
//   edit-has N TEXT     waits until the N-th text field holds TEXT
//   tick TEXT 0|1       sets the check box whose caption holds TEXT
//   ticked TEXT 0|1     fails unless that check box is so
//   press ID            waits until the button with the control ID (1 Next,
//                       2 Cancel, 3 Back) is enabled, then presses it
//   message TEXT        waits for a message box whose text holds TEXT and
//                       answers it with its first button
//   answer TEXT ID      the same, answered with the button of that control
//                       ID (6 Yes, 7 No, 4 Retry: the captions follow
//                       Windows' language)
//   click TEXT          clicks the button (radio button, check box) whose
//                       caption holds TEXT, as the mouse does
//   fits TEXT           fails unless the caption of every button (radio
//                       button, check box) holding TEXT fits into it on one
//                       line beside its mark, in the pages' font (8 pt MS
//                       Shell Dlg); prints the widths
//   names-button ID     waits until a text of the window quotes the caption
//                       of the button with that control ID („Weiter“), as
//                       the button shows it
//   shot FILE           writes what the screen shows of the window to FILE
//                       (a 24-bit BMP; needs a display)
//   gone                waits until the window has closed
//   close CLASS         asks the first top-level window of the class CLASS
//                       (hidden ones too) to close (WM_CLOSE); needs no
//                       window step
//   command CLASS ID    sends the first top-level window of the class CLASS
//                       the menu command ID as its menu does when clicked
//                       (the tray icon's entries); needs no window step
//   sleep SECONDS       does nothing for that long (a stand-in process)
//   version FILE        prints FILE's version strings (Key=value, one a
//                       line) and the pixel sizes of its first icon group
//                       (icons=16,32,...); fails without version information;
//                       needs no window step
//
// Texts are compared as given (ASCII is safest: the command line's code
// page is Wine's choice). Each wait ends after 60 s with exit code 1 and a
// list of what the window shows. Only the tests use it.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  // WM_GETTEXT reads controls of other processes too.
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  return text;
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// Every visible descendant of `parent`, in Windows' order.
std::vector<HWND> Descendants(HWND parent) {
  std::vector<HWND> found;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) -> BOOL {
        if (IsWindowVisible(child)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::vector<HWND> TopLevelDialogs() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM list) -> BOOL {
        if (IsWindowVisible(window) && ClassOf(window) == L"#32770") {
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

bool IsWizard(HWND window) {
  return GetDlgItem(window, 1) != nullptr && GetDlgItem(window, 2) != nullptr && GetDlgItem(window, 3) != nullptr;
}

std::vector<HWND> Fields(HWND window) {
  std::vector<HWND> fields;
  for (HWND child : Descendants(window)) {
    if (ClassOf(child) == L"Edit") fields.push_back(child);
  }
  return fields;
}

HWND ButtonWithCaption(HWND window, const std::wstring& caption) {
  for (HWND child : Descendants(window)) {
    if (ClassOf(child) == L"Button" && Contains(TextOf(child), caption)) return child;
  }
  return nullptr;
}

HWND CheckBox(HWND window, const std::wstring& caption) {
  for (HWND child : Descendants(window)) {
    if (ClassOf(child) != L"Button") continue;
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK;
    if ((style == BS_CHECKBOX || style == BS_AUTOCHECKBOX) && Contains(TextOf(child), caption)) return child;
  }
  return nullptr;
}

// The version strings of a program's first translation, "Key=value" lines,
// and "icons=" with the sizes of the images of its first icon group, as
// Explorer shows them; empty when the file has no version information.
std::string VersionOf(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> data(size);
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(file.c_str(), /*dwHandle=*/0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
    return {};
  }
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t block[32];
  std::swprintf(block, 32, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  std::string out;
  for (const wchar_t* key :
       {L"ProductName", L"FileDescription", L"CompanyName", L"FileVersion", L"ProductVersion", L"LegalCopyright"}) {
    if (VerQueryValueW(data.data(), (block + std::wstring(key)).c_str(), &value, &length) && length > 0) {
      out += Narrow(key) + "=" + Narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1)) + "\n";
    }
  }
  out += "icons=";
  HMODULE module =
      LoadLibraryExW(file.c_str(), /*hFile=*/nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module != nullptr) {
    LPWSTR first = nullptr;
    EnumResourceNamesW(
        module, MAKEINTRESOURCEW(14),  // RT_GROUP_ICON
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
          *reinterpret_cast<LPWSTR*>(param) = name;  // an integer ID here
          return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&first));
    HRSRC found =
        first != nullptr && IS_INTRESOURCE(first) ? FindResourceW(module, first, MAKEINTRESOURCEW(14)) : nullptr;
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    if (loaded != nullptr && SizeofResource(module, found) >= 6) {
      // GRPICONDIR: three WORDs, then 14-byte entries starting with width.
      const auto* group = static_cast<const BYTE*>(LockResource(loaded));
      const int count = group[4] | group[5] << 8;
      for (int i = 0; i < count && 6 + (i + 1) * 14 <= static_cast<int>(SizeofResource(module, found)); ++i) {
        const int width = group[6 + i * 14];
        out += (i > 0 ? "," : "") + std::to_string(width == 0 ? 256 : width);
      }
    }
    FreeLibrary(module);
  }
  return out;
}

// A button's caption as a text quotes it: without the "&" of its access
// key and without the arrows of "< Zurück" and "Weiter >".
std::wstring CaptionAsQuoted(std::wstring caption) {
  std::erase(caption, L'&');
  if (caption.starts_with(L"< ")) caption.erase(0, 2);
  if (caption.ends_with(L" >")) caption.resize(caption.size() - 2);
  return caption;
}

// The width a button's caption needs on one line beside its mark, and the
// width it has, in pixels. The pages' font is the installer's dialog font;
// a font handle of another process cannot be used here, so the same font
// is made.
struct CaptionFit {
  int Needed = 0;
  int Available = 0;
};

CaptionFit FitOf(HWND button) {
  HDC screen = GetDC(nullptr);
  const int height = -MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72);
  HFONT font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"MS Shell Dlg");
  HGDIOBJ old = SelectObject(screen, font);
  const std::wstring caption = TextOf(button);
  SIZE extent = {};
  GetTextExtentPoint32W(screen, caption.c_str(), static_cast<int>(caption.size()), &extent);
  SelectObject(screen, old);
  DeleteObject(font);
  ReleaseDC(nullptr, screen);
  RECT client = {};
  GetClientRect(button, &client);
  // The mark and the gap after it.
  const int mark = GetSystemMetrics(SM_CXMENUCHECK) + GetSystemMetrics(SM_CXEDGE);
  return {.Needed = static_cast<int>(extent.cx) + mark, .Available = static_cast<int>(client.right - client.left)};
}

// Writes the screen's pixels under `window` as a bottom-up 24-bit BMP.
bool WriteShot(HWND window, const std::wstring& file) {
  RECT box = {};
  if (!GetWindowRect(window, &box)) return false;
  const int width = box.right - box.left;
  const int height = box.bottom - box.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool done = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    done = BitBlt(memory, 0, 0, width, height, screen, box.left, box.top, SRCCOPY) != FALSE;
    GdiFlush();
    SelectObject(memory, old);
  }
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3U;
  const DWORD size = stride * static_cast<DWORD>(height);
  if (done) {
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4d42;  // "BM"
    header.bfOffBits = sizeof(header) + sizeof(info.bmiHeader);
    header.bfSize = header.bfOffBits + size;
    FILE* out = _wfopen(file.c_str(), L"wb");
    done = out != nullptr && std::fwrite(&header, sizeof(header), 1, out) == 1 &&
           std::fwrite(&info.bmiHeader, sizeof(info.bmiHeader), 1, out) == 1 && std::fwrite(bits, size, 1, out) == 1;
    if (out != nullptr && std::fclose(out) != 0) done = false;
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return done;
}

// What a window shows, for the failure message.
std::string Show(HWND window) {
  if (window == nullptr || !IsWindow(window)) return "  (no window)\n";
  std::string out = "  window \"" + Narrow(TextOf(window)) + "\"\n";
  for (HWND child : Descendants(window)) {
    out += "  " + Narrow(ClassOf(child)) + " " + std::to_string(GetDlgCtrlID(child)) + " \"" + Narrow(TextOf(child)) +
           "\"" + (IsWindowEnabled(child) ? "" : " (disabled)") + "\n";
  }
  return out;
}

[[noreturn]] void Fail(const std::string& what, HWND window) {
  std::fprintf(stderr, "ambervale-guidriver: %s\n%s", what.c_str(), Show(window).c_str());
  for (HWND dialog : TopLevelDialogs()) {
    if (dialog != window) std::fprintf(stderr, "other dialog:\n%s", Show(dialog).c_str());
  }
  std::exit(1);
}

// Polls `done` until it holds or 60 s have passed.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);

  HWND window = nullptr;
  size_t at = 0;
  auto next = [&](const char* step) -> std::wstring {
    if (at >= args.size()) {
      std::fprintf(stderr, "ambervale-guidriver: %s: argument missing\n", step);
      std::exit(2);
    }
    return args[at++];
  };
  while (at < args.size()) {
    const std::string step = Narrow(args[at++]);
    std::string said = step;
    if (step == "window") {
      const std::wstring title = next("window");
      said += " " + Narrow(title);
      if (!WaitFor([&] {
            for (HWND dialog : TopLevelDialogs()) {
              if (IsWizard(dialog) && Contains(TextOf(dialog), title)) {
                window = dialog;
                return true;
              }
            }
            return false;
          })) {
        Fail("no window " + Narrow(title), nullptr);
      }
    } else if (step == "page") {
      const std::wstring text = next("page");
      said += " " + Narrow(text);
      if (!WaitFor([&] {
            for (HWND child : Descendants(window)) {
              if (Contains(TextOf(child), text)) return true;
            }
            return false;
          })) {
        Fail("no control shows " + Narrow(text), window);
      }
    } else if (step == "edit" || step == "edit-has") {
      const int index = std::stoi(next(step.c_str()));
      const std::wstring text = next(step.c_str());
      said += " " + std::to_string(index) + " " + Narrow(text);
      HWND field = nullptr;
      if (!WaitFor([&] {
            const std::vector<HWND> fields = Fields(window);
            if (static_cast<size_t>(index) >= fields.size()) return false;
            field = fields[static_cast<size_t>(index)];
            return step == "edit" || Contains(TextOf(field), text);
          })) {
        Fail("text field " + std::to_string(index) + (step == "edit" ? " missing" : " lacks " + Narrow(text)), window);
      }
      if (step == "edit") SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    } else if (step == "tick" || step == "ticked") {
      const std::wstring caption = next(step.c_str());
      const bool on = next(step.c_str()) == L"1";
      said += " " + Narrow(caption) + (on ? " 1" : " 0");
      HWND box = nullptr;
      if (!WaitFor([&] { return (box = CheckBox(window, caption)) != nullptr; })) {
        Fail("no check box " + Narrow(caption), window);
      }
      const bool checked = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
      if (step == "ticked" && checked != on) Fail("check box " + Narrow(caption) + " is not so", window);
      if (step == "tick") SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    } else if (step == "press") {
      const int id = std::stoi(next("press"));
      said += " " + std::to_string(id);
      HWND button = nullptr;
      if (!WaitFor([&] {
            button = GetDlgItem(window, id);
            return button != nullptr && IsWindowEnabled(button) && IsWindowVisible(button);
          })) {
        Fail("no enabled button " + std::to_string(id), window);
      }
      // Posted: the page's own code may run for a while (or show a message
      // box) before the window answers.
      PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    } else if (step == "click") {
      const std::wstring caption = next("click");
      said += " " + Narrow(caption);
      HWND button = nullptr;
      if (!WaitFor([&] { return (button = ButtonWithCaption(window, caption)) != nullptr; })) {
        Fail("no button " + Narrow(caption), window);
      }
      PostMessageW(button, BM_CLICK, 0, 0);
    } else if (step == "fits") {
      const std::wstring caption = next("fits");
      said += " " + Narrow(caption);
      std::vector<HWND> buttons;
      if (!WaitFor([&] {
            buttons.clear();
            for (HWND child : Descendants(window)) {
              if (ClassOf(child) == L"Button" && Contains(TextOf(child), caption)) buttons.push_back(child);
            }
            return !buttons.empty();
          })) {
        Fail("no button " + Narrow(caption), window);
      }
      for (HWND button : buttons) {
        const CaptionFit fit = FitOf(button);
        const std::string line = "\"" + Narrow(TextOf(button)) + "\" needs " + std::to_string(fit.Needed) +
                                 " px, has " + std::to_string(fit.Available) + " px";
        if (fit.Needed > fit.Available) Fail("cut off: " + line, window);
        said += "\n  " + line;
      }
    } else if (step == "names-button") {
      const int id = std::stoi(next("names-button"));
      said += " " + std::to_string(id);
      std::wstring quoted;
      if (!WaitFor([&] {
            HWND button = GetDlgItem(window, id);
            if (button == nullptr) return false;
            quoted = L"\u201e" + CaptionAsQuoted(TextOf(button)) + L"\u201c";
            for (HWND child : Descendants(window)) {
              if (ClassOf(child) == L"Static" && Contains(TextOf(child), quoted)) return true;
            }
            return false;
          })) {
        Fail("no text quotes " + Narrow(quoted), window);
      }
      said += ": " + Narrow(quoted);
    } else if (step == "shot") {
      const std::wstring file = next("shot");
      said += " " + Narrow(file);
      if (!WriteShot(window, file)) Fail("no picture of the window in " + Narrow(file), window);
    } else if (step == "close") {
      const std::wstring cls = next("close");
      said += " " + Narrow(cls);
      HWND target = nullptr;
      if (!WaitFor([&] { return (target = FindWindowW(cls.c_str(), nullptr)) != nullptr; })) {
        Fail("no window of class " + Narrow(cls), nullptr);
      }
      PostMessageW(target, WM_CLOSE, 0, 0);
    } else if (step == "command") {
      // A menu's command, as the menu sends it when clicked: the tray icon's
      // entries ("command AmbervaleWatcherTray 1008").
      const std::wstring cls = next("command");
      const int id = std::stoi(next("command"));
      said += " " + Narrow(cls) + " " + std::to_string(id);
      HWND target = nullptr;
      if (!WaitFor([&] { return (target = FindWindowW(cls.c_str(), nullptr)) != nullptr; })) {
        Fail("no window of class " + Narrow(cls), nullptr);
      }
      PostMessageW(target, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    } else if (step == "sleep") {
      const int seconds = std::stoi(next("sleep"));
      said += " " + std::to_string(seconds);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else if (step == "message" || step == "answer") {
      const std::wstring text = next(step.c_str());
      const int answer = step == "answer" ? std::stoi(next("answer")) : 0;
      said += " " + Narrow(text);
      HWND box = nullptr;
      std::wstring shown;
      if (!WaitFor([&] {
            for (HWND dialog : TopLevelDialogs()) {
              if (dialog == window || IsWizard(dialog)) continue;
              for (HWND child : Descendants(dialog)) {
                if (ClassOf(child) == L"Static" && Contains(TextOf(child), text)) {
                  box = dialog;
                  shown = TextOf(child);
                  return true;
                }
              }
            }
            return false;
          })) {
        Fail("no message box with " + Narrow(text), window);
      }
      said += ": " + Narrow(shown);
      HWND button = nullptr;
      for (HWND child : Descendants(box)) {
        if (ClassOf(child) == L"Button" && (answer == 0 || GetDlgCtrlID(child) == answer)) {
          button = child;
          break;
        }
      }
      if (button == nullptr) Fail("message box without the button " + std::to_string(answer), box);
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
    } else if (step == "version") {
      const std::wstring file = next("version");
      said += " " + Narrow(file);
      const std::string version = VersionOf(file);
      if (version.empty()) Fail("no version information in " + Narrow(file), nullptr);
      said += "\n" + version;
    } else if (step == "gone") {
      if (!WaitFor([&] { return !IsWindow(window); })) Fail("the window is still open", window);
    } else {
      std::fprintf(stderr, "ambervale-guidriver: unknown step %s\n", step.c_str());
      return 2;
    }
    Say(said);
  }
  return 0;
}
