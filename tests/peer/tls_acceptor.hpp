#pragma once
// The TLS 1.3 server side of the test upstream, on OpenSSL's libssl. In
// standard mode it is an ordinary TLS 1.3 server with the test chain. In
// reality mode libssl echoes the client's legacy session id as usual, and
// the ServerHello leaving the socket gets the signal written over those 32
// bytes; the client puts its own id back into its transcript copy, so both
// key schedules still agree.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/bind_executor.hpp>
#include <asio/write.hpp>

#include <velt/base/bytes.hpp>
#include <velt/base/secret.hpp>

#include "test_chain.hpp"

namespace velt::peer {

enum class TlsMode { Standard, Reality };

struct RealityKeys {
  std::array<std::uint8_t, 32> private_key{};  // the server's static X25519 key
  base::Bytes label;                           // HKDF info of the signal key
  bool corrupt_signal = false;                 // fault: send a signal that does not verify
};

// The 32-byte session id a reality server sends: signal (16) || r16, where
// signal = HMAC-SHA256(K, 0^16 || r16)[0..16] and K = HKDF-SHA256(salt =
// client random, X25519(server private, client share), info = label, 32).
// Nothing when the client share is not a usable X25519 key.
std::optional<std::array<std::uint8_t, 32>> reality_session_id(
    const std::array<std::uint8_t, 32>& server_private, base::ByteSpan client_share,
    base::ByteSpan client_random, base::ByteSpan label, const std::array<std::uint8_t, 16>& r16);

// The public half of an X25519 private key.
std::array<std::uint8_t, 32> x25519_public_of(const std::array<std::uint8_t, 32>& private_key);

// What the ClientHello callback found out, and what the socket has to write
// over the echoed session id.
struct HelloPatch {
  bool armed = false;                       // a replacement is ready
  std::array<std::uint8_t, 32> session_id{};
  std::uint64_t written = 0;                // bytes written so far on the socket
  bool applied = false;                     // the ServerHello was patched
};

// What it takes to carry on a connection's records without libssl once the
// handshake is done: the application traffic secrets (from libssl's key log)
// and how many records libssl has read and written under them.
struct RecordHandover {
  base::SecretBytes client_secret;  // the client's application traffic secret
  base::SecretBytes server_secret;  // the server's
  std::uint64_t records_read = 0;
  std::uint64_t records_written = 0;
};

// The socket under the TLS engine. Until the first 76 bytes (the ServerHello
// record up to the end of its session id) have left, writes go through a
// copy whose session id bytes are replaced; afterwards it is a plain socket.
class WireSocket {
 public:
  using lowest_layer_type = asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;

  WireSocket(asio::ip::tcp::socket socket, std::shared_ptr<HelloPatch> patch,
             std::shared_ptr<RecordHandover> handover = nullptr)
      : socket_(std::move(socket)), patch_(std::move(patch)), handover_(std::move(handover)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  const HelloPatch* patch() const { return patch_.get(); }
  // Null on streams that were not made by a TlsServerContext.
  RecordHandover* handover() { return handover_.get(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_read_some(
              buffers, asio::bind_executor(ex, [this, h = std::move(handler)](std::error_code ec, std::size_t n) mutable {
                read_ += n;
                std::move(h)(ec, n);
              }));
        },
        token);
  }
  // Bytes read from the socket through this layer so far.
  std::uint64_t bytes_read() const { return read_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!patch_ || patch_->written >= kPatchEnd) {
      return socket_.async_write_some(buffers, std::forward<Token>(token));
    }
    staged_.resize(asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(staged_), buffers);
    patch_staged();
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_write_some(
              asio::buffer(staged_),
              asio::bind_executor(ex, [this, h = std::move(handler)](std::error_code ec,
                                                                      std::size_t n) mutable {
                patch_->written += n;
                std::move(h)(ec, n);
              }));
        },
        token);
  }

  // Offsets inside the first record: 5 (record header) + 4 (handshake
  // header) + 2 (version) + 32 (random) = 43, the session id length byte.
  static constexpr std::uint64_t kSessionIdLengthAt = 43;
  static constexpr std::uint64_t kSessionIdAt = 44;
  static constexpr std::uint64_t kPatchEnd = kSessionIdAt + 32;

 private:
  void patch_staged();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<HelloPatch> patch_;
  std::shared_ptr<RecordHandover> handover_;
  base::Bytes staged_;
  std::uint64_t read_ = 0;
  std::array<std::uint8_t, kPatchEnd> head_{};  // first bytes seen, to check the record shape
};

using TlsStream = asio::ssl::stream<WireSocket>;

// One configured server context (certificate, TLS 1.3 only, X25519 only).
class TlsServerContext {
 public:
  TlsServerContext(TlsMode mode, const TestChain& chain, RealityKeys reality);
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  TlsMode mode() const { return mode_; }
  asio::ssl::context& context() { return ctx_; }

  // A server-side stream on an accepted socket, ready for async_handshake.
  std::unique_ptr<TlsStream> wrap(asio::ip::tcp::socket socket);

 private:
  static int on_client_hello(SSL* ssl, int* alert, void* arg);

  TlsMode mode_;
  RealityKeys reality_;
  asio::ssl::context ctx_;
};

// The exported keying value of a finished handshake (RFC 8446 section 7.5,
// with a context), or nothing when libssl refuses.
std::optional<base::Bytes> export_keying_material(SSL* ssl, base::ByteSpan label,
                                                  base::ByteSpan context, std::size_t length);

}  // namespace velt::peer
