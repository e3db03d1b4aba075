/*
 * Carries tunnelled UDP over one socket: it opens each client datagram, relays the payload to the
 * target it names and seals the target's answers back to the client. A single receive loop tells
 * two packet formats apart, the legacy one by its leading magic and the other by a 16-byte routing
 * tag looked up among the registered sessions; both then share one relay step. Each association of
 * a session has its own relay socket and a task that returns replies to the address the session
 * last heard from. The mutex guards just the session map. The constructor binds, start() begins
 * receiving and stop() closes the sockets.
 */
#include "native_udp_endpoint.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <velt/crypto/aead.hpp>
#include <velt/crypto/hash.hpp>
#include <velt/crypto/random.hpp>
#include <velt/veil/native_udp.hpp>
#include <velt/veil/protocol_labels.hpp>
#include <velt/veil/twxp.hpp>

#include "stream_handlers.hpp"
#include "udp_v2_packets.hpp"
#include "upstream_server.hpp"

namespace velt::peer {
namespace {

using asio::ip::udp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A UDP length field has 16 bits, so no datagram fills this buffer and none is cut short.
constexpr std::size_t kReceiveBuffer = 65536;

constexpr std::string_view kLegacyMagic = "TWLD1";
constexpr std::size_t kLegacyHeader = 17;  // magic, 12-byte nonce
constexpr std::size_t kLegacyTag = 16;

bool legacy_packet(base::ByteSpan packet) {
  // The size test must come first: std::equal is bounded by the magic alone and would read past a
  // shorter packet.
  return packet.size() >= kLegacyMagic.size() && std::equal(kLegacyMagic.begin(), kLegacyMagic.end(), packet.begin());
}

// The key depends on the uuid alone: SHA-256 over the label followed by the uuid bytes. The
// 32-byte digest is exactly an AES-256 key, so the result of create is unwrapped without a check.
crypto::AeadCipher legacy_cipher(const veil::Uuid& uuid) {
  base::Bytes input(veil::kNativeUdpKeyLabel.begin(), veil::kNativeUdpKeyLabel.end());
  input.insert(input.end(), uuid.begin(), uuid.end());
  const auto key = crypto::sha256(input);
  return std::move(crypto::AeadCipher::create(crypto::AeadAlg::Aes256Gcm, key)).value();
}

// The relay sockets of one client session, one per association, and
// whether the session is gone.
struct RelaySockets {
  std::map<std::uint32_t, std::shared_ptr<udp::socket>> relays;
  bool closed = false;

  // Closing a socket makes its pending receive fail, which ends the carry_replies task and
  // releases the session pointer that task holds. The flag stops tasks whose receive had already
  // completed. A second call finds no relays and changes nothing.
  void close() {
    closed = true;
    std::error_code ignored;
    for (auto& [assoc, sock] : relays) sock->close(ignored);
    relays.clear();
  }
};

// Every reply the target sends to `socket`, encoded as a datagram of
// `association` and handed to `send_reply`, until the socket or the
// session closes.
template <typename Session, typename SendReply>
asio::awaitable<void> carry_replies(std::shared_ptr<Session> session, std::uint32_t association,
                                    std::shared_ptr<udp::socket> socket, SendReply send_reply) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec || session->closed) co_return;
    veil::TwxpDatagram reply{association, target_of(from.address()), from.port(),
                             base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
    auto bytes = veil::encode_twxp_datagram(reply);
    // A reply that cannot be encoded is skipped; the association goes on serving later ones.
    if (!bytes.ok()) continue;
    // Awaited before the next receive, so replies leave one at a time and `bytes` outlives the
    // send.
    co_await send_reply(base::ByteSpan(*bytes));
  }
}

// Sends a client's datagram of `association` to its target through the
// association's relay socket, made on first use together with the task that
// carries the replies back through `send_reply`. The reason when it was not
// sent. (The session type is kept as it is: a shared pointer converted to
// its base as a coroutine argument was released twice by the compiler.)
template <typename Session, typename SendReply>
asio::awaitable<std::optional<std::string>> relay_up(std::shared_ptr<Session> session, const PeerOptions& options,
                                                     std::uint32_t association, const veil::TwxpDatagram& datagram,
                                                     SendReply send_reply) {
  auto target = reachable_target(datagram.target, options);
  if (!target) co_return "target out of reach";
  // A new association gets a null slot here. Map nodes do not move, so the reference survives
  // other insertions.
  auto& relay = session->relays[association];
  if (!relay) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which sets this association's replies apart from
    // the others'.
    relay = std::make_shared<udp::socket>(ex, udp::endpoint(target->is_v4() ? udp::v4() : udp::v6(), 0));
    asio::co_spawn(ex, carry_replies(session, association, relay, std::move(send_reply)), asio::detached);
  }
  auto [ec, n] = co_await relay->async_send_to(asio::buffer(datagram.payload), udp::endpoint(*target, datagram.port),
                                               use_tuple);
  (void)n;
  if (ec) co_return "relay send: " + ec.message();
  co_return std::nullopt;
}

}  // namespace

// One exists per accepted uuid, made in the constructor and kept for the endpoint's lifetime.
// `client` stays empty until a datagram opens under its key.
struct NativeUdpEndpoint::LegacySession : RelaySockets {
  explicit LegacySession(const veil::Uuid& uuid) : cipher(legacy_cipher(uuid)) {
    crypto::random_fill(prefix);
  }
  crypto::AeadCipher cipher;
  // The first 4 bytes of every nonce sent. They set apart sessions that derive the same key from
  // the same uuid, while the counter sets apart datagrams within one.
  std::array<std::uint8_t, 4> prefix{};
  std::uint64_t counter = 1;
  std::optional<udp::endpoint> client;
};

struct NativeUdpEndpoint::Session : RelaySockets {
  explicit Session(const veil::UdpV2KeyState& keys) : codec(keys) {}
  ServerUdpV2Session codec;
  std::optional<udp::endpoint> client;             // where replies go
  std::optional<std::array<std::uint8_t, 16>> challenge;  // the token awaiting its response
};

NativeUdpEndpoint::NativeUdpEndpoint(TestUpstream& server, asio::io_context& ioc, const asio::ip::address& address,
                                     std::uint16_t port)
    : server_(server), socket_(ioc) {
  for (const auto& uuid : server.options().uuids) legacy_.push_back(std::make_shared<LegacySession>(uuid));
  const udp::endpoint ep(address, port);
  socket_.open(ep.protocol());
  socket_.bind(ep);  // throws std::system_error when taken
  // Read back from the socket because a requested port of 0 is replaced by one the system chose.
  port_ = socket_.local_endpoint().port();
}

NativeUdpEndpoint::~NativeUdpEndpoint() { stop(); }

void NativeUdpEndpoint::start() { asio::co_spawn(socket_.get_executor(), receive_loop(), asio::detached); }

// The map is emptied under the lock and the sessions are closed outside it, directly in the
// calling thread. Running it again is harmless, as happens when the destructor follows an explicit
// stop.
void NativeUdpEndpoint::stop() {
  std::error_code ignored;
  socket_.close(ignored);
  std::map<std::array<std::uint8_t, 16>, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    sessions.swap(sessions_);
  }
  for (auto& [tag, s] : sessions) s->close();
  for (auto& s : legacy_) s->close();
}

// Relay sockets are used by tasks on the socket's executor, so the close is posted there instead
// of being done in the caller's thread. The handler keeps the session alive until then.
void NativeUdpEndpoint::close_later(std::shared_ptr<Session> session) {
  asio::post(socket_.get_executor(), [session = std::move(session)] { session->close(); });
}

// Adding a tag already present replaces its session and closes the old one with its relays; the
// counter rises in either case.
void NativeUdpEndpoint::add_session(const veil::UdpV2KeyState& keys) {
  auto session = std::make_shared<Session>(keys);
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(sessions_mu_);
    auto& slot = sessions_[keys.routing_tag];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  if (replaced) close_later(std::move(replaced));
  server_.update([](PeerStats& s) { ++s.native_sessions; });
}

void NativeUdpEndpoint::remove_session(const std::array<std::uint8_t, 16>& routing_tag) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(routing_tag);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  close_later(std::move(gone));
  server_.update([](PeerStats& s) { ++s.native_sessions_ended; });
}

asio::awaitable<void> NativeUdpEndpoint::receive_loop() {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
    // Only a closed socket ends the loop; after another receive error it carries on with the next
    // packet.
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    const base::ByteSpan packet(buf.data(), n);
    if (legacy_packet(packet)) {
      co_await handle_legacy(from, packet);
      continue;
    }
    std::array<std::uint8_t, 16> tag{};
    std::shared_ptr<Session> session;
    // A packet shorter than a tag skips the lookup and is counted below as an unknown tag. The
    // lock ends with this block, so it is not held across a co_await.
    if (n >= tag.size()) {
      std::copy_n(packet.begin(), tag.size(), tag.begin());
      std::lock_guard lock(sessions_mu_);
      auto it = sessions_.find(tag);
      if (it != sessions_.end()) session = it->second;
    }
    if (!session) {
      server_.update([](PeerStats& s) {
        ++s.native_packets_dropped;
        s.last_native_error = "unknown routing tag";
      });
      continue;
    }
    // Packets are handled strictly one after another: `packet` points into `buf`, which the next
    // receive overwrites.
    co_await handle(std::move(session), from, packet);
  }
}

asio::awaitable<void> NativeUdpEndpoint::handle(std::shared_ptr<Session> session, const udp::endpoint& from,
                                                base::ByteSpan packet) {
  auto dropped = [&](std::string why) {
    server_.update([&](PeerStats& s) {
      ++s.native_packets_dropped;
      s.last_native_error = std::move(why);
    });
  };
  // Opening comes before any path handling, so a packet that fails to open cannot redirect the
  // replies.
  auto opened = session->codec.open(packet);
  if (!opened.ok()) co_return dropped(opened.error());
  server_.update([](PeerStats& s) { ++s.native_packets_opened; });

  // An empty optional differs from every endpoint, so the first packet takes this branch too. A
  // changed port alone also counts as a new path.
  if (session->client != from) {
    // A new path: replies go there from now on, and it is challenged.
    session->client = from;
    std::array<std::uint8_t, 16> token{};
    while (std::all_of(token.begin(), token.end(), [](std::uint8_t b) { return b == 0; })) crypto::random_fill(token);
    // Overwrites an unanswered challenge, so just the newest token can be answered.
    session->challenge = token;
    co_await send_sealed(*session, veil::kPathControlAssociation, path_control_message(veil::kPathChallenge, token));
    server_.update([](PeerStats& s) { ++s.path_challenges_sent; });
    // The session may have been removed while the send was suspended.
    if (session->closed) co_return;
  }

  if (opened->association == veil::kPathControlAssociation) {
    const auto& msg = opened->payload;
    // The copy below writes size - 1 bytes into a 16-byte token, so the length has to be checked
    // first.
    if (msg.size() != veil::kPathControlLen) co_return dropped("path control of " + std::to_string(msg.size()) + " bytes");
    std::array<std::uint8_t, 16> token{};
    std::copy(msg.begin() + 1, msg.end(), token.begin());
    if (msg[0] == veil::kPathResponse) {
      // Once a response is accepted the challenge is empty and equals no token, so a repeated
      // response is dropped.
      if (session->challenge != token) co_return dropped("path response with a foreign token");
      session->challenge.reset();
      server_.update([](PeerStats& s) { ++s.path_responses_ok; });
    } else if (msg[0] == veil::kPathChallenge) {
      co_await send_sealed(*session, veil::kPathControlAssociation,
                           path_control_message(veil::kPathResponse, token));
    } else {
      dropped("path control type " + std::to_string(msg[0]));
    }
    co_return;
  }

  auto datagram = veil::decode_twxp_datagram(opened->payload);
  if (!datagram.ok()) co_return dropped(datagram.error().display());
  // The association is named both in the opened packet and in the datagram inside it; the two must
  // agree before a relay is chosen.
  if (datagram->assoc_id != opened->association) co_return dropped("association mismatch");
  if (datagram->payload.empty()) {
    server_.update([](PeerStats& s) { ++s.native_keepalives; });
    co_return;  // a keepalive: nothing to relay
  }
  const std::uint32_t association = opened->association;
  // Captures the session, not the address: send_sealed reads `client` for each reply, so
  // associations opened on an old path follow the client to a new one.
  auto send_reply = [this, session, association](base::ByteSpan reply) -> asio::awaitable<void> {
    co_await send_sealed(*session, association, reply);
    server_.update([](PeerStats& s) { ++s.native_datagrams_down; });
  };
  auto failure = co_await relay_up(session, server_.options(), association, *datagram, std::move(send_reply));
  if (failure) co_return dropped(std::move(*failure));
  server_.update([](PeerStats& s) { ++s.native_datagrams_up; });
}

// Failures are not reported to the caller, so the counters raised after it count attempts.
asio::awaitable<void> NativeUdpEndpoint::send_sealed(Session& session, std::uint32_t association,
                                                     base::ByteSpan payload) {
  if (!session.client || session.closed) co_return;
  auto sealed = session.codec.seal(association, payload);
  if (!sealed.ok()) co_return;
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(*sealed), *session.client, use_tuple);
  (void)ec;
  (void)n;
}

asio::awaitable<void> NativeUdpEndpoint::handle_legacy(const udp::endpoint& from, base::ByteSpan packet) {
  auto dropped = [&](std::string why) {
    server_.update([&](PeerStats& s) {
      ++s.legacy_packets_dropped;
      s.last_native_error = std::move(why);
    });
  };
  // The shortest valid packet has 17 + 16 = 33 bytes and an empty plaintext. Without this check
  // the subtraction for `plain` could wrap around.
  if (packet.size() < kLegacyHeader + kLegacyTag) co_return dropped("legacy datagram too short");
  const base::ByteSpan nonce = packet.subspan(kLegacyMagic.size(), kLegacyHeader - kLegacyMagic.size());
  const base::ByteSpan sealed = packet.subspan(kLegacyHeader);
  base::Bytes plain(sealed.size() - kLegacyTag);
  std::shared_ptr<LegacySession> session;
  // A legacy packet does not say whose it is, so each accepted key is tried until one opens it.
  for (auto& candidate : legacy_) {
    if (candidate->cipher.open(nonce, {}, sealed, plain)) {
      session = candidate;
      break;
    }
  }
  if (!session) co_return dropped("legacy datagram under no accepted key");
  server_.update([](PeerStats& s) { ++s.legacy_packets_opened; });
  session->client = from;
  auto datagram = veil::decode_twxp_datagram(plain);
  if (!datagram.ok()) co_return dropped(datagram.error().display());
  if (datagram->payload.empty()) {
    server_.update([](PeerStats& s) { ++s.legacy_keepalives; });
    co_return;
  }
  auto send_reply = [this, session](base::ByteSpan reply) -> asio::awaitable<void> {
    co_await send_legacy(*session, reply);
    server_.update([](PeerStats& s) { ++s.legacy_datagrams_down; });
  };
  // The legacy format has no outer association, so the id comes from the datagram itself.
  auto failure = co_await relay_up(session, server_.options(), datagram->assoc_id, *datagram, std::move(send_reply));
  if (failure) co_return dropped(std::move(*failure));
  server_.update([](PeerStats& s) { ++s.legacy_datagrams_up; });
}

// Layout: magic in bytes 0-4, prefix in 5-8, counter in 9-16, then ciphertext and tag. A 10-byte
// plaintext gives 17 + 10 + 16 = 43 bytes.
asio::awaitable<void> NativeUdpEndpoint::send_legacy(LegacySession& session, base::ByteSpan plaintext) {
  if (!session.client || session.closed) co_return;
  base::Bytes out(kLegacyHeader + plaintext.size() + kLegacyTag);
  std::copy(kLegacyMagic.begin(), kLegacyMagic.end(), out.begin());
  std::copy(session.prefix.begin(), session.prefix.end(), out.begin() + 5);
  // Taken and advanced before the send suspends, since the reply tasks of several associations
  // share it and a nonce must not repeat under one key.
  const std::uint64_t counter = session.counter++;
  // Big-endian: counter 258 puts 1 in out[15], 2 in out[16] and zeros before them.
  for (int i = 0; i < 8; ++i) out[9 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  session.cipher.seal(base::ByteSpan(out.data() + 5, 12), {}, plaintext,
                      base::MutableByteSpan(out.data() + kLegacyHeader, plaintext.size() + kLegacyTag));
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(out), *session.client, use_tuple);
  (void)ec;
  (void)n;
}

}  // namespace velt::peer
