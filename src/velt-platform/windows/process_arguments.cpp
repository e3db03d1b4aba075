// Windows backend of the process arguments: GetCommandLineW split by
// CommandLineToArgvW, each argument converted from UTF-16.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <string_view>

#include "velt/base/text.hpp"
#include "velt/platform/process_arguments.hpp"

namespace velt::platform {

std::vector<std::string> process_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view arg(wide[i]);
    args.push_back(base::utf16_to_utf8_generalized(
        std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace velt::platform
