#include "velt/client/startup.hpp"

#include "velt/client/client_config.hpp"
#include "velt/client/runtime_config.hpp"

namespace velt::client {

asio::awaitable<base::Result<void, AppError>> run_startup(std::string text) {
  auto cfg = parse_client_config(text);
  if (!cfg.ok()) co_return base::err(AppError(std::move(cfg).error()));
  auto runtime = validate_client_config(std::move(cfg).value());
  if (!runtime.ok()) co_return base::err(AppError::message(std::move(runtime).error()));
  // The rest of the start-up sequence (pinning, rule set, shared state, the
  // listeners and tasks) is not built yet, so run mode ends here.
  co_return base::err(AppError::message("run mode is not built yet in this build"));
}

}  // namespace velt::client
