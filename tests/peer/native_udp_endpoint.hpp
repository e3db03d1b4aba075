#pragma once
// The server's native UDP v2 port: clients of a canonical session send
// sealed TWXP datagrams here; the endpoint opens them, relays each to its
// loopback UDP target (one socket per association) and seals the targets'
// replies back to the client's latest address. A packet from an address the
// session has not used yet makes the endpoint send a path challenge there;
// the client's response is checked against the token.
//
// The same port takes the legacy sealed datagram of connections without a
// canonical session: "TWLD1", a 12-byte nonce, AES-256-GCM without
// associated data under SHA-256(legacy key label, UUID) of one of the
// accepted UUIDs. Replies go back in the same format to the client's latest
// address, under the server's own nonce prefix and counter.
//
// The endpoint's packets and relays run on the scheduler it was made on;
// sessions are added and removed from the connections' own threads, so the
// table of sessions is behind a lock, and a session leaving is closed on the
// endpoint's scheduler.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <velt/veil/derivations.hpp>

namespace velt::peer {

class TestUpstream;

class NativeUdpEndpoint {
 public:
  // Binds `address:port` (port 0: any free port). Throws std::system_error
  // when the port cannot be bound.
  NativeUdpEndpoint(TestUpstream& server, asio::io_context& ioc, const asio::ip::address& address,
                    std::uint16_t port);
  ~NativeUdpEndpoint();

  std::uint16_t port() const { return port_; }
  void start();
  // Closes the port and every relay socket; on the endpoint's scheduler (or
  // once nothing runs there any more).
  void stop();

  // From now on packets with the session's routing tag are opened. Any
  // thread.
  void add_session(const veil::UdpV2KeyState& keys);
  // Forgets the session and closes its relay sockets. Any thread.
  void remove_session(const std::array<std::uint8_t, 16>& routing_tag);

  struct Session;
  struct LegacySession;

 private:
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> handle(std::shared_ptr<Session> session, const asio::ip::udp::endpoint& from,
                               base::ByteSpan packet);
  asio::awaitable<void> send_sealed(Session& session, std::uint32_t association, base::ByteSpan payload);
  asio::awaitable<void> handle_legacy(const asio::ip::udp::endpoint& from, base::ByteSpan packet);
  asio::awaitable<void> send_legacy(LegacySession& session, base::ByteSpan plaintext);
  void close_later(std::shared_ptr<Session> session);

  TestUpstream& server_;
  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::mutex sessions_mu_;
  std::map<std::array<std::uint8_t, 16>, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<LegacySession>> legacy_;  // one per accepted UUID
};

}  // namespace velt::peer
