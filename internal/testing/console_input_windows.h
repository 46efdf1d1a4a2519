// Typing into a Windows console from a test: the input records that
// WriteConsoleInputW takes, as a keyboard would give them.
#pragma once

#include <windows.h>

#include <string_view>
#include <vector>

#include "internal/base/wide.h"

namespace testing_util {

// A key-down and a key-up record for each character of `utf8`; "\n" is the
// Enter key.
inline std::vector<INPUT_RECORD> TypedKeys(std::string_view utf8) {
  std::vector<INPUT_RECORD> records;
  for (wchar_t ch : base::Widen(utf8)) {
    if (ch == L'\n') ch = L'\r';
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = ch == L'\r' ? VK_RETURN : 0;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    records.push_back(r);
    r.Event.KeyEvent.bKeyDown = FALSE;
    records.push_back(r);
  }
  return records;
}

}  // namespace testing_util
