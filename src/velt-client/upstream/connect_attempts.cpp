/*
 * Connects to an upstream by racing its addresses and keeps the first transport that is ready.
 * connect_any_address starts one task per address, each on its own strand; run_connect_attempt
 * delays a task by its index and limits its time, and attempt_body does the TCP connect, the TLS
 * handshake and the sending of the auth record. Outcomes return through a queue with one place per
 * address. The first success cancels the remaining attempts; if there is none, the last failure
 * received is returned.
 */
#include "velt/client/upstream/connect_attempts.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/bounded_queue.hpp"
#include "velt/base/clock.hpp"
#include "velt/base/output.hpp"
#include "velt/base/secret.hpp"
#include "velt/base/strand.hpp"
#include "velt/base/task_end.hpp"
#include "velt/base/with_deadline.hpp"
#include "velt/client/upstream/server_addr.hpp"
#include "velt/net/asio_addr.hpp"
#include "velt/platform/tcp_keepalive.hpp"
#include "velt/veil/auth_record.hpp"
#include "velt/veil/protocol_labels.hpp"
#include "velt/veil/shade_tls_connect.hpp"
#include "velt/veil/transport_frame.hpp"

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace velt::client {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Bytes;
using base::IoError;
using veil::VeilError;

namespace {

// 4 MiB, requested for each direction; the system may grant less.
constexpr int kSocketBufferBytes = 4194304;
constexpr std::chrono::milliseconds kKeepAliveIdle{25000};

using AttemptResult = base::Result<UpstreamTransport, UpstreamError>;
using BodyResult = base::Result<UpstreamTransport, VeilError>;

}  // namespace

// Applies the options on a best-effort basis: an error is dropped and `ec` cleared before the next
// call, so a refused option stops neither the others nor the connection. attempt_body sets
// no_delay itself beforehand, where a failure does end the attempt.
void tune_upstream_socket(asio::ip::tcp::socket& socket) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  ec.clear();
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) platform::set_tcp_keepalive_timing(socket, kKeepAliveIdle, std::chrono::milliseconds(0));
  ec.clear();
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  ec.clear();
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
#if defined(__linux__)
  ec.clear();
  // Limits how much unsent data may wait in the kernel before the socket stops being reported as
  // writable; without it the large send buffer could fill with queued data.
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kUpstreamUnsentLowWater), ec);
#endif
}

namespace {

veil::ShadeTlsConnectParams handshake_params(asio::ip::tcp::socket socket, const UpstreamConnectSettings& s) {
  veil::ShadeTlsConnectParams p(std::move(socket));
  p.server_name = s.server_name;
  // TrustedDer passes its one certificate and keeps verification on, and NoVerification turns
  // verification off. With any other kind verification stays on and no certificate is set here.
  if (s.trust.kind == CertificateTrust::Kind::TrustedDer) {
    p.trusted_certificates = std::vector<Bytes>{s.trust.der};
  }
  p.exporter_label = Bytes(veil::kExporterLabel.begin(), veil::kExporterLabel.end());
  p.exporter_context = Bytes(veil::kExporterContext.begin(), veil::kExporterContext.end());
  // attempt_body accepts an exporter of exactly 32 bytes, so both numbers must change together.
  p.exporter_length = 32;
  p.verify_certificate = s.trust.kind != CertificateTrust::Kind::NoVerification;
  // Both the mode and the setting must ask for it; the public key is passed along in either case.
  p.reality = s.mode == UpstreamMode::Reality && s.reality_enabled;
  p.reality_public_key = s.reality_public_key;
  p.profile = s.profile;
  return p;
}

VeilError io_failure(const std::error_code& ec) { return VeilError::io(IoError::from_error_code(ec)); }

// Everything of one attempt after its start delay. (The result is wrapped in
// an optional: a task's result must be default-constructible.)
awaitable<std::optional<BodyResult>> attempt_body(net::SocketAddr addr, std::shared_ptr<const UpstreamConnectSettings> s) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::ip::address ip = net::to_asio_address(addr.ip);
  // A scope id names the interface for link-local IPv6 addresses. to_v6 returns a copy, so the
  // changed address has to be assigned back.
  if (ip.is_v6() && addr.scope_id != 0) {
    auto v6 = ip.to_v6();
    v6.scope_id(addr.scope_id);
    ip = v6;
  }
  auto [connect_ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(ip, addr.port), as_tuple(use_awaitable));
  if (connect_ec) co_return base::err(io_failure(connect_ec));

  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return base::err(io_failure(ec));
  // The peer address is read now because the socket is moved into the handshake below, while the
  // transport needs the address afterwards.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return base::err(io_failure(ec));
  tune_upstream_socket(socket);

  auto handshake = co_await veil::shade_tls_connect(handshake_params(std::move(socket), *s));
  if (!handshake.ok()) co_return base::err(VeilError::tls(handshake.error().display()));
  veil::TlsHandshakeOutcome outcome = std::move(handshake).value();
  if (!outcome.exporter) co_return base::err(VeilError::tls("missing exported keying material"));
  // The copy into transport.exporter below has no bound of its own, so the length must be settled
  // first.
  if (outcome.exporter->size() != 32) {
    co_return base::err(VeilError::tls("exported keying material must be exactly 32 bytes"));
  }

  UpstreamTransport transport{std::move(outcome.stream), net::socket_addr_of(peer.address(), peer.port()),
                              s->transport_options, {}};
  std::copy(outcome.exporter->span().begin(), outcome.exporter->span().end(), transport.exporter.begin());
  // The handshake's exporter is wiped as soon as the transport has its own.
  outcome.exporter->wipe();

  // The record is built from the user id and this connection's exporter, so it must follow the
  // copy above.
  veil::AuthRecordBytes record = veil::encode_auth_record(s->uuid, transport.exporter);
  std::optional<IoError> write_error;
  // A write may take only part of the record: after 4 bytes taken, the next call starts at offset
  // 4. A write that takes 0 bytes becomes an error, because the loop would otherwise never
  // advance.
  for (std::size_t written = 0; written < record.size() && !write_error;) {
    auto taken = co_await transport.stream.write(base::ByteSpan(record).subspan(written));
    if (!taken.ok()) {
      write_error = std::move(taken).error();
    } else if (taken.value() == 0) {
      write_error = veil::write_zero_error();
    } else {
      written += taken.value();
    }
  }
  if (!write_error) {
    auto flushed = co_await transport.stream.flush();
    if (!flushed.ok()) write_error = std::move(flushed).error();
  }
  // The record is wiped before the error is examined, so both paths clear it. On failure the
  // exporter is wiped too, as the transport is not handed on.
  base::secure_zero(record.data(), record.size());
  if (write_error) {
    base::secure_zero(transport.exporter.data(), transport.exporter.size());
    co_return base::err(VeilError::io(std::move(*write_error)));
  }
  co_return std::move(transport);
}

// What one attempt task reports to connect_any_address.
struct AttemptOutcome {
  std::optional<AttemptResult> result;  // absent: the task ended abnormally
  std::string failure;                  // the runtime's description then
};
using OutcomeQueue = base::BoundedQueue<AttemptOutcome>;

// One attempt task: its strand and the signal that cancels it.
struct AttemptSlot {
  explicit AttemptSlot(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used on the strand only
  bool done = false;                 // on the strand only
};

awaitable<void> attempt_task(net::SocketAddr addr, std::shared_ptr<const UpstreamConnectSettings> settings,
                             std::size_t index, OutcomeQueue::Sender sender) {
  // Ordinary failures come back inside the result. An exception leaves this coroutine instead and
  // is reported by the completion handler in connect_any_address.
  auto result = co_await run_connect_attempt(addr, std::move(settings), index);
  (void)sender.try_send(AttemptOutcome{std::move(result), {}});
}

// Cancels every attempt still running when connect_any_address returns or
// is itself abandoned.
struct AttemptSet {
  std::vector<std::shared_ptr<AttemptSlot>> slots;
  AttemptSet() = default;
  AttemptSet(const AttemptSet&) = delete;
  AttemptSet& operator=(const AttemptSet&) = delete;
  ~AttemptSet() { cancel_all(); }

  void cancel_all() {
    for (auto& slot : slots) {
      // The signal is not thread-safe: emit it on the attempt's strand.
      asio::post(slot->strand, [slot] {
        // The captured pointer keeps the slot and its signal alive until this has run, even though
        // `slots` is cleared at once. The task may finish between the post and this point, hence
        // the test of `done`.
        if (!slot->done) slot->signal.emit(asio::cancellation_type::terminal);
      });
    }
    // After this a second call finds nothing to do; on success cancel_all runs explicitly and then
    // again from the destructor.
    slots.clear();
  }
};

}  // namespace

awaitable<AttemptResult> run_connect_attempt(net::SocketAddr addr, std::shared_ptr<const UpstreamConnectSettings> settings,
                                             std::size_t index) {
  base::Clock& clock = settings->clock;
  // The first address starts at once, the second after one kAttemptStagger and the third after
  // two.
  if (index > 0) {
    // No upper bound on the delay; the index is only clamped against overflow.
    const auto steps = static_cast<std::int64_t>(std::min<std::size_t>(index, 1'000'000'000));
    auto [ec] = co_await clock.async_sleep_until(clock.now() + kAttemptStagger * steps, as_tuple(use_awaitable));
    if (ec) co_return base::err(UpstreamError::attempt_cancelled(addr.to_string()));
  }
  // The limit is counted from here, after the delay, so a late address gets as much time as the
  // first.
  auto outcome = co_await base::with_deadline(clock, clock.now() + kAttemptLimit, attempt_body(addr, settings));
  if (!outcome) {
    co_return base::err(UpstreamError::attempt_timed_out(addr.to_string()));
  }
  auto body = std::move(*outcome);
  // There are two optionals around the result: the outer one is empty when the limit was reached,
  // and an empty inner one is reported as a cancelled attempt. The result inside carries the
  // connect or handshake error.
  if (!body) co_return base::err(UpstreamError::attempt_cancelled(addr.to_string()));
  if (!body->ok()) co_return base::err(UpstreamError::attempt_failed(addr.to_string(), std::move(*body).error()));
  co_return std::move(*body).value();
}

awaitable<AttemptResult> connect_any_address(std::vector<net::SocketAddr> addrs, base::Clock::TimePoint deadline,
                                             std::shared_ptr<const UpstreamConnectSettings> settings,
                                             std::string upstream_id, std::string label) {
  if (addrs.empty()) {
    co_return base::err(UpstreamError::no_addresses(std::move(upstream_id), std::move(label)));
  }
  auto ex = co_await asio::this_coro::executor;
  // With one place per address and at most one outcome per task, the senders find room, so the
  // result of try_send can be ignored.
  auto [sender, receiver] = OutcomeQueue::create(addrs.size());
  AttemptSet attempts;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto slot = std::make_shared<AttemptSlot>(base::make_strand_on(ex));
    // The completion handler holds the slot, because the task's cancellation is bound to the
    // signal inside it and must not outlive it.
    asio::co_spawn(slot->strand, attempt_task(addrs[i], settings, i, sender),
                   asio::bind_cancellation_slot(slot->signal.slot(), [slot, sender = sender](std::exception_ptr e) mutable {
                     slot->done = true;
                     if (!e) return;
                     // The failure is reported as the attempt's outcome.
                     (void)sender.try_send(AttemptOutcome{std::nullopt, base::exception_text(e)});
                   }));
    attempts.slots.push_back(std::move(slot));
  }
  // While this function kept its own sender, the queue could not end.
  sender.reset();  // the queue ends once every task has reported

  std::optional<UpstreamError> last_error;
  base::Clock& clock = settings->clock;
  for (std::size_t pending = addrs.size(); pending > 0;) {
    // Tested before each receive, so an outcome already waiting in the queue is not taken once the
    // deadline has passed.
    if (clock.now() >= deadline) co_return base::err(UpstreamError::connect_deadline(upstream_id));
    auto [ec, received] = co_await receiver.async_receive_until(clock, deadline, as_tuple(use_awaitable));
    if (ec) co_return base::err(UpstreamError::connect_task_failed(upstream_id, ec.message()));
    if (received.status == base::ReceiveStatus::TimedOut) co_return base::err(UpstreamError::connect_deadline(upstream_id));
    if (received.status == base::ReceiveStatus::Ended) break;
    --pending;
    AttemptOutcome& outcome = *received.item;
    if (!outcome.result) {
      last_error = UpstreamError::connect_task_failed(upstream_id, outcome.failure);
      continue;
    }
    if (outcome.result->ok()) {
      attempts.cancel_all();
      UpstreamTransport transport = std::move(*outcome.result).value();
      base::err_fmt("upstream `{}`: {} connected to {}", upstream_id, label, transport.peer.to_string());
      co_return std::move(transport);
    }
    // Only the latest failure is kept: if one address is refused and another then times out, the
    // timeout is what the caller sees.
    last_error = std::move(*outcome.result).error();
  }
  if (last_error) co_return base::err(std::move(*last_error));
  // Reached only when the queue ended before any outcome arrived, since each failed outcome sets
  // `last_error`.
  co_return base::err(UpstreamError::addresses_failed(std::move(upstream_id), std::move(label)));
}

}  // namespace velt::client
