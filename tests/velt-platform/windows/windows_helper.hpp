#pragma once
// The path of velt-win-helper.exe, built beside the test programs.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace velt::platform::testing {

// The helper's path in UTF-8 (the test folders are ASCII).
inline std::string helper_path() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"velt-win-helper.exe";
  return std::string(path.begin(), path.end());
}

}  // namespace velt::platform::testing
