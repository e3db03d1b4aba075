/*
 * Prints the build line, parses the arguments and reads the configuration text, then hands that
 * text either to the configuration check or to the full start-up.
 */
#include "velt/client/app/run_client.hpp"

#include "velt/base/file.hpp"
#include "velt/base/output.hpp"
#include "velt/base/text.hpp"
#include "velt/client/app/command_line.hpp"
#include "velt/client/config/config_check.hpp"
#include "velt/client/app/startup.hpp"

namespace velt::client {

// Fails when the file cannot be read within kConfigSizeLimit or is not valid UTF-8, so both users
// of the text can rely on its encoding.
base::Result<std::string, base::IoError> read_config_text(const std::string& path) {
  auto text = base::read_file(base::path_from_utf8(path), kConfigSizeLimit);
  if (!text) return text;
  if (!base::is_valid_utf8(*text)) {
    return base::err(base::IoError::with_message(base::IoErrorKind::InvalidData,
                                                 "stream did not contain valid UTF-8"));
  }
  return text;
}

asio::awaitable<ClientResult> run_client(std::vector<std::string> args, StartupContext& context) {
  base::out_fmt("velt-client build_id={}", kBuildId);
  const CommandLine cl = parse_command_line(args);
  auto text = read_config_text(cl.config_path);
  if (!text.ok()) co_return base::err(AppError(std::move(text).error()));
  // The check returns here, before run_startup() can claim VPN mode or bind a listener.
  if (cl.check) co_return run_config_check(cl.config_path, text.value());
  co_return co_await run_startup(std::move(text).value(), context);
}

}  // namespace velt::client
