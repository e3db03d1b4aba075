// The configuration road of check mode and run mode: sniffing, the TOML or
// native JSON reader, validation and rule compilation. Every input ends in a
// configuration or in an error whose debug form can be printed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/config/config_check.hpp"
#include "velt/client/config/native_json_config.hpp"
#include "velt/client/config/runtime_config.hpp"

namespace {

void check_error_text(const std::string& debug) {
  // An error is printed as one line after "Error: ".
  FUZZ_CHECK(debug.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velt::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (sniff_config_format(text) == ConfigFormat::Json) {
    auto config = read_native_json_config(text);
    if (!config.ok()) {
      check_error_text(config.error().debug());
      return 0;
    }
    if (auto r = validate_native_json(config.value()); !r.ok()) check_error_text(r.error().debug());
    return 0;
  }
  auto config = parse_client_config(text);
  if (!config.ok()) {
    check_error_text(config.error().debug());
    return 0;
  }
  auto runtime = validate_client_config(std::move(config).value(), [](std::string_view) {});
  if (!runtime.ok()) return 0;
  (void)compile_routing_for_check(runtime.value());
  return 0;
}
