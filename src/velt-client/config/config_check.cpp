/*
 * Picks a format from the first significant character of the text, then runs the reader and the
 * checks of that format in order and hands the first failure back as an AppError. The TOML path
 * goes one step further than the JSON path: it compiles the routing rules, which need the
 * validated config and its upstream ids. The success line is printed only after every step has
 * passed.
 */
#include "velt/client/config/config_check.hpp"

#include "velt/base/output.hpp"
#include "velt/client/config/client_config.hpp"
#include "velt/client/config/native_json_config.hpp"
#include "velt/base/text.hpp"
#include "velt/routing/rule_set.hpp"

namespace velt::client {

ConfigFormat sniff_config_format(std::string_view text) {
  const auto rest = base::trim_start_white_space(text);
  return !rest.empty() && rest.front() == '{' ? ConfigFormat::Json : ConfigFormat::Toml;
}

base::Result<void, std::string> compile_routing_for_check(const RuntimeConfig& config) {
  const auto ids = config.upstream_ids();
  auto rule_set = routing::build_rule_engine(config.routing, config.default_upstream, ids);
  if (!rule_set.ok()) return base::err(std::move(rule_set).error());
  return {};  // the compiled rule set is not needed further
}

base::Result<void, AppError> run_config_check(std::string_view config_path, std::string_view text) {
  std::string_view format_word;
  if (sniff_config_format(text) == ConfigFormat::Json) {
    auto cfg = read_native_json_config(text);
    if (!cfg.ok()) return base::err(AppError(std::move(cfg).error()));
    if (auto r = validate_native_json(cfg.value()); !r.ok()) return base::err(AppError(std::move(r).error()));
    format_word = "json";
  } else {
    auto cfg = parse_client_config(text);
    if (!cfg.ok()) return base::err(AppError(std::move(cfg).error()));
    auto runtime = validate_client_config(std::move(cfg).value());
    // Validation and rule compilation fail with bare strings, so they are wrapped as messages. The
    // other errors keep their own type and can be recovered with AppError::get.
    if (!runtime.ok()) return base::err(AppError::message(std::move(runtime).error()));
    if (auto r = compile_routing_for_check(runtime.value()); !r.ok()) {
      return base::err(AppError::message(std::move(r).error()));
    }
    format_word = "toml";
  }
  base::out_fmt("velt-client {} config check ok: {}", format_word, config_path);
  return {};
}

}  // namespace velt::client
