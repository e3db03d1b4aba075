/*
 * Runs the control channel from accepting a client to ending the process. start_control_pipe
 * installs the quit action, makes the endpoint and starts the accept loop, which gives each client
 * a task on its own strand. That task reads a length prefix and a body, decodes the request, acts
 * on it and writes the framed reply before reading the next one. Connections share the records
 * behind the handles, so a change to the active flag made by one client is seen by the others.
 */
#include "velt/client/control/control_server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "velt/base/bytes.hpp"
#include "velt/base/output.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/client/control/status_document.hpp"
#include "velt/tun/system_changes.hpp"

namespace velt::client {
namespace {

// A request body arrives in pieces of at most this size, so a client that
// announces a large body and sends little of it holds little memory.
constexpr std::size_t kBodyChunk = 65536;

// Reads a body of `length` bytes; nothing when the stream ends early.
asio::awaitable<std::optional<std::string>> read_body(platform::ControlStream& stream, std::uint32_t length) {
  // Grows only as data arrives: a length of 150000 is read as 65536, 65536 and 18928 bytes. A zero
  // length gives an empty body without reading.
  std::string body;
  while (body.size() < length) {
    const std::size_t piece = std::min<std::size_t>(kBodyChunk, length - body.size());
    const std::size_t at = body.size();
    body.resize(at + piece);
    // Taken after the resize, which may move the buffer.
    auto* bytes = reinterpret_cast<std::uint8_t*>(body.data() + at);
    if (co_await stream.read_exact(std::span<std::uint8_t>(bytes, piece))) co_return std::nullopt;
  }
  co_return body;
}

// Owns the stream and the handles in its coroutine frame, because the detached task outlives the
// accept loop's turn and handle_control_conn only borrows them.
asio::awaitable<void> run_control_conn(std::unique_ptr<platform::ControlStream> stream, ControlHandles handles) {
  co_await handle_control_conn(*stream, handles);
}

}  // namespace

control::Reply answer_control_request(const control::Request& request, const ControlHandles& handles) {
  return std::visit(
      [&](const auto& r) -> control::Reply {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, control::Ping>) {
          return control::Pong{};
        } else if constexpr (std::is_same_v<T, control::Status>) {
          return build_status_document(handles);
        } else if constexpr (std::is_same_v<T, control::SetActive>) {
          handles.active->store(r.active);
          return control::Ok{};
        } else if constexpr (std::is_same_v<T, control::SetMode>) {
          if (r.mode == control::RequestedMode::Tun) return control::Err{std::string(control::kModeSwitchRefused)};
          return control::Ok{};  // proxy: nothing changes
        } else {
          // The remaining request is quit. The handler may be unset, and calling an empty
          // std::function would throw.
          if (handles.quit) handles.quit();
          return control::Ok{};
        }
      },
      request);
}

asio::awaitable<void> handle_control_conn(platform::ControlStream& stream, const ControlHandles& handles) {
  for (;;) {
    std::array<std::uint8_t, control::kLengthPrefixBytes> prefix{};
    if (co_await stream.read_exact(prefix)) co_return;
    const std::uint32_t length = control::read_length_prefix(prefix);
    // Checked before any body memory is reserved; an oversized request ends the connection without
    // a reply.
    if (length > control::kMaxRequestBytes) co_return;
    auto body = co_await read_body(stream, length);
    if (!body) co_return;
    const auto request = control::decode_request(*body);
    if (!request) co_return;
    const auto framed = control::frame_message(control::encode_reply(answer_control_request(*request, handles)));
    if (!framed) co_return;
    if (co_await stream.write_all(base::as_bytes(*framed))) co_return;
  }
}

asio::awaitable<void> serve_control_pipe(std::shared_ptr<platform::ControlEndpoint> endpoint, ControlHandles handles,
                                         base::Clock& clock) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto created = endpoint->create_instance(); !created.ok()) {
      base::err_fmt("control pipe: failed to create server instance: {}", created.error().display());
      // Without the pause a lasting failure would spin this loop and flood the error output.
      co_await clock.sleep_for(kInstanceRetryPause);
      continue;
    }
    auto client = co_await endpoint->wait_for_client();
    if (!client.ok()) {
      base::err_fmt("control pipe: connect wait error: {}", client.error().display());
      continue;
    }
    // The stream moves to the new task, while the handles are copied because later clients need
    // them too.
    asio::co_spawn(base::make_strand_on(ex), run_control_conn(std::move(client).value(), handles),
                   base::report_unexpected_end_of("control connection task"));
  }
}

void start_control_pipe(const asio::any_io_executor& ex, ControlHandles handles, base::Clock& clock) {
  // Spawning returns without waiting for the exit, so the reply to quit can still be written
  // during the delay. The clock is captured by reference and must outlive the handler.
  handles.quit = [ex, &clock] { asio::co_spawn(ex, task_control_exit(clock), base::report_unexpected_end_of("control exit task")); };
  std::shared_ptr<platform::ControlEndpoint> endpoint =
      platform::make_control_endpoint(ex, platform::serving_control_endpoint());
  // The exits through `quit` and the signals end the process without
  // unwinding it: the socket file this process made goes with the other
  // changes it undoes there. The endpoint is not kept alive for it.
  tun::register_system_change([weak = std::weak_ptr(endpoint)] {
    // Does nothing once the endpoint is gone.
    if (auto live = weak.lock()) live->remove_own_file();
  });
  asio::co_spawn(ex, serve_control_pipe(std::move(endpoint), std::move(handles), clock),
                 base::report_unexpected_end_of("control pipe task"));
}

asio::awaitable<void> task_control_exit(base::Clock& clock) {
  co_await clock.sleep_for(kQuitDelay);
  // Must precede _Exit, which runs no destructors, so guards still alive would never undo their
  // changes.
  tun::release_all_system_changes();
  // _Exit need not flush C streams, so buffered output is written out here.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace velt::client
