// Process entry: builds the runtime (one scheduler per worker thread), runs the main routine on
// it, shuts the runtime down, and only then reports the outcome.
// g++ 12 reports Asio's coroutine-frame allocator (operator new paired with
// its own free) as mismatched once co_spawn is inlined here; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include "velt/base/debug_form.hpp"
#include "velt/base/memory_return.hpp"
#include "velt/base/output.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/client/app/command_line.hpp"
#include "velt/client/app/run_client.hpp"
#include "velt/client/context/startup_context.hpp"
#include "velt/crypto/random.hpp"

int main(int argc, char** argv) {
  using velt::client::ClientResult;
  velt::base::ignore_sigpipe();
  velt::base::keep_freed_heap_for_reuse();
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());

  std::optional<ClientResult> result;
  std::string failure;  // an exception that escaped the main routine
  try {
    // The context owns the runtime and drops its tasks before the rest of
    // itself: no task outlives what it uses.
    velt::client::StartupContext context(workers);
    velt::base::WorkerThreads& runtime = *context.workers();
    auto args = velt::client::program_arguments(argc, argv);
    // Each worker's OpenSSL state is made before the worker serves anything
    // (see prepare_thread_state).
    runtime.on_each([] { velt::crypto::prepare_thread_state(); }, [] {});
    asio::co_spawn(runtime.main_context(), velt::client::run_client(std::move(args), context),
                   [&](std::exception_ptr ep, std::optional<ClientResult> r) {
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                         failure = e.what();
                       } catch (...) {
                         failure = "unknown exception";
                       }
                     } else {
                       result = std::move(r);
                     }
                     runtime.stop();
                   });
    runtime.run();
    // Leaving this scope destroys the runtime: every task still pending is
    // dropped, which releases whatever it holds.
  } catch (const std::exception& e) {
    if (!result && failure.empty()) {
      velt::base::err_line(std::string("Failed building the Runtime: ") + e.what());
      return EXIT_FAILURE;
    }
  }

  if (!failure.empty()) {
    velt::base::err_line("Error: " + velt::base::quoted(failure));
    return EXIT_FAILURE;
  }
  if (result && result->ok()) return EXIT_SUCCESS;
  if (result) velt::base::err_line("Error: " + result->error().debug());
  return EXIT_FAILURE;
}
