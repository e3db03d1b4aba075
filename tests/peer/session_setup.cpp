/*
 * Plays the server's part of one session set-up on a multiplexer stream. The client's first frame
 * is gathered from stream events, decoded and checked, and then answered according to the
 * configured option, with deliberate deviations where a test asks for them. Failures up to the
 * last answer are counted with a reason in the server's stats. After a successful answer the
 * coroutine stays alive as the holder of the stream and of the session's UDP registration, and
 * both end with it.
 */
#include "session_setup.hpp"

#include <chrono>

#include <velt/crypto/random.hpp>
#include <velt/crypto/x25519.hpp>
#include <velt/veil/session_frame.hpp>
#include <velt/veil/transport_frame.hpp>
#include <velt/veil/transport_frame_read.hpp>

#include "native_udp_endpoint.hpp"
#include "session_payloads.hpp"
#include "udp_v2_packets.hpp"
#include "upstream_server.hpp"

namespace velt::peer {
namespace {

// Limit for the whole ClientHello, not for each read.
constexpr auto kClientHelloLimit = std::chrono::seconds(10);

// Exact reads over the stream's DATA events (frame boundaries need not match
// event boundaries).
class StreamBytes {
 public:
  explicit StreamBytes(veil::MuxStream& s) : stream_(s) {}

  // Fills all of `out` or returns an error. Bytes left over from an event stay in `buf_` for the
  // next call: a 10-byte event serves a read of 4 and then one of 6. The deadline is a fixed point
  // in time, so successive reads share it and a slow sender cannot extend it.
  asio::awaitable<std::error_code> read_exact(base::MutableByteSpan out, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
      // Only an empty buffer leads to a wait, so bytes already received are handed out even after
      // the deadline. An event without data just brings the loop back here.
      if (at_ == buf_.size()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::make_error_code(std::errc::timed_out);
        auto r = co_await stream_.recv_for(std::chrono::duration_cast<base::Clock::Duration>(deadline - now));
        if (r.status == base::ReceiveStatus::TimedOut) co_return std::make_error_code(std::errc::timed_out);
        // A FIN or RST in the middle of a frame counts as end of file, like the end of the stream.
        if (r.status == base::ReceiveStatus::Ended || r.item->kind != veil::MuxEvent::Kind::Data)
          co_return std::error_code(asio::error::eof);
        buf_ = std::move(r.item->data);
        at_ = 0;
        continue;
      }
      const std::size_t n = std::min(out.size() - got, buf_.size() - at_);
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin() + static_cast<std::ptrdiff_t>(got));
      at_ += n;
      got += n;
    }
    co_return std::error_code{};
  }

 private:
  // Held by reference: the stream must outlive this reader.
  veil::MuxStream& stream_;
  base::Bytes buf_;
  std::size_t at_ = 0;
};

// False covers a frame or record that cannot be encoded as well as a failed send.
asio::awaitable<bool> send_frame(veil::MuxStream& stream, veil::SessionFrame frame) {
  auto bytes = veil::encode_frame(std::move(frame));
  if (!bytes.ok()) co_return false;
  auto body = veil::encode_veil_record_body(*bytes, {});
  if (!body.ok()) co_return false;
  co_return (co_await stream.send(std::move(*body))).ok();
}

// Draws again on zero, which the tests treat as "no session": ServerHello carries id 0 and
// SessionReady must not.
std::uint64_t fresh_session_id() {
  std::uint64_t id = 0;
  while (id == 0) {
    std::array<std::uint8_t, 8> b{};
    crypto::random_fill(b);
    base::ByteReader r(b);
    id = *r.read_u64_le();
  }
  return id;
}

}  // namespace

asio::awaitable<void> serve_session_setup(TestUpstream& server, ConnectionShared& shared, veil::MuxStream stream,
                                          base::Bytes exporter) {
  const auto& opts = server.options();
  // Returns void, so `co_return rejected(...)` records the reason and ends the coroutine in one
  // statement.
  auto rejected = [&](std::string why) {
    server.update([&](PeerStats& s) {
      ++s.sessions_rejected;
      s.last_session_error = std::move(why);
    });
  };
  StreamBytes bytes(stream);
  const auto deadline = std::chrono::steady_clock::now() + kClientHelloLimit;
  auto raw = co_await veil::read_transport_frame_with(
      [&](base::MutableByteSpan out) { return bytes.read_exact(out, deadline); });
  if (!raw.ok()) co_return rejected("no ClientHello: " + raw.error().display());
  auto frame = veil::decode_frame(*raw);
  if (!frame.ok()) co_return rejected(frame.error().display());
  if (frame->frame_type != veil::FrameType::ClientHello)
    co_return rejected("expected ClientHello, got " + std::string(veil::frame_type_name(frame->frame_type)));
  auto hello = decode_client_hello_payload(frame->payload);
  if (!hello.ok()) co_return rejected(hello.error().display());

  // Comes after decoding, so a malformed ClientHello is reported with its own error even when the
  // option asks for a rejection.
  if (opts.session_answer == SessionAnswer::Reject) {
    veil::SessionFrame reject;
    reject.frame_type = veil::FrameType::HandshakeReject;
    reject.code = static_cast<std::uint16_t>(veil::WireErrorCode::OperatorPolicyRejection);
    // The send result is ignored because the session counts as rejected either way. Closing
    // afterwards lets the client read the frame first and then see the stream end.
    co_await send_frame(stream, std::move(reject));
    (void)co_await stream.close();
    co_return rejected("rejected by option");
  }

  auto keys = crypto::generate_x25519_keypair();
  veil::ServerHelloPayload answer;
  // Echoes the client's values except for the one the option spoils. With WrongDigest, XOR 1 flips
  // the lowest bit, so a digest ending in 0x88 comes back ending in 0x89.
  answer.selected_version = opts.session_answer == SessionAnswer::Version2 ? 2 : hello->version_max;
  answer.capability_digest = hello->capability_digest ^ (opts.session_answer == SessionAnswer::WrongDigest ? 1 : 0);
  answer.config_generation = hello->config_generation + (opts.session_answer == SessionAnswer::WrongGeneration ? 1 : 0);
  answer.server_contribution = keys.public_key;
  answer.server_identity_ref = base::Bytes(kServerIdentityRef.begin(), kServerIdentityRef.end());
  veil::SessionFrame sh;
  sh.frame_type = veil::FrameType::ServerHello;
  sh.payload = encode_server_hello_payload(answer);
  if (!co_await send_frame(stream, std::move(sh))) co_return rejected("ServerHello not sent");

  // The epoch goes into both the frame header and the payload, so ZeroEpoch changes the two
  // together.
  const std::uint32_t epoch = opts.session_answer == SessionAnswer::ZeroEpoch ? 0 : kFirstKeyEpoch;
  veil::SessionFrame ready;
  ready.frame_type = veil::FrameType::SessionReady;
  ready.session_id = fresh_session_id();
  // The session's native UDP keys, known to the UDP port before the client
  // can use them (no keys for a zero epoch: the client refuses that answer).
  std::optional<std::array<std::uint8_t, 16>> routing_tag;
  if (auto keys = derive_udp_v2_keys(exporter, ready.session_id, epoch); keys.ok() && shared.udp) {
    shared.udp->add_session(*keys);
    routing_tag = keys->routing_tag;
  }
  // Removes the UDP session on every way out from here, including a failed send. It refers to
  // `routing_tag`, so it must be declared after it to be destroyed first. Without a tag nothing
  // was registered and nothing is removed.
  struct Forget {
    ConnectionShared& shared;
    const std::optional<std::array<std::uint8_t, 16>>& tag;
    ~Forget() {
      if (tag && shared.udp) shared.udp->remove_session(*tag);
    }
  } forget{shared, routing_tag};
  ready.key_epoch = epoch;
  ready.payload = encode_session_ready_payload({epoch, opts.session_lifetime_secs, opts.session_resume_window_secs});
  if (!co_await send_frame(stream, std::move(ready))) co_return rejected("SessionReady not sent");
  // Counts answers sent, not answers the client accepted, so the deliberately wrong ones are
  // included.
  server.update([](PeerStats& s) { ++s.sessions_ready; });

  // The client keeps the stream for the session's life; anything further on
  // it is read and dropped.
  for (;;) {
    // Leaving this loop ends the coroutine, which releases the stream and drops the UDP keys.
    auto item = co_await stream.recv();
    if (!item || item->kind != veil::MuxEvent::Kind::Data) break;
  }
}

}  // namespace velt::peer
