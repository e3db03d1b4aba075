#pragma once
// The main routine up to the fork between check mode and run mode.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "velt/base/io_error.hpp"
#include "velt/base/result.hpp"
#include "velt/client/config/app_error.hpp"
#include "velt/client/config/build_info.hpp"
#include "velt/client/context/startup_context.hpp"

namespace velt::client {

using ClientResult = base::Result<void, AppError>;

// The largest configuration file read.
inline constexpr std::size_t kConfigSizeLimit = 16 * 1024 * 1024;

// Reads the whole file as UTF-8: the operating system's error when it cannot
// be opened or read, an error for anything but a regular file or a file over
// the size limit, an "invalid data" error when it is not UTF-8.
base::Result<std::string, base::IoError> read_config_text(const std::string& path);

// Prints the build line, reads the command line (`args`: the arguments after
// the program name) and the configuration file, then runs check mode or the
// start-up sequence. Returns only with an error in run mode.
asio::awaitable<ClientResult> run_client(std::vector<std::string> args, StartupContext& context);

}  // namespace velt::client
