#pragma once
// A libssl TLS 1.3 client for the peer's own tests: an independent client
// that checks the server side before the product's client exists. It can
// put the client's own session id back into the ServerHello it reads, the
// way a reality client does for its transcript.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <velt/base/bytes.hpp>

namespace velt::peer::testing {

struct HelloTap {
  bool normalize = false;                 // restore the sent session id on read
  base::Bytes client_hello;               // first record written (with header)
  std::array<std::uint8_t, 32> sent_session_id{};
  std::array<std::uint8_t, 32> received_session_id{};
  std::uint64_t written = 0;
  std::uint64_t read = 0;
};

// Next layer of the client stream: records the ClientHello and, when asked,
// rewrites the ServerHello's session id on the way in.
class TapSocket {
 public:
  using lowest_layer_type = asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;
  TapSocket(asio::ip::tcp::socket s, HelloTap* tap) : socket_(std::move(s)), tap_(tap) {}
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          socket_.async_read_some(buffers, [this, buffers, h = std::move(handler)](
                                               std::error_code ec, std::size_t n) mutable {
            on_read(buffers, n);
            std::move(h)(ec, n);
          });
        },
        token);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tap_->client_hello.empty()) {
      tap_->client_hello.resize(asio::buffer_size(buffers));
      asio::buffer_copy(asio::buffer(tap_->client_hello), buffers);
      if (tap_->client_hello.size() >= 76)
        std::copy_n(tap_->client_hello.begin() + 44, 32, tap_->sent_session_id.begin());
    }
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <typename MutableBuffers>
  void on_read(const MutableBuffers& buffers, std::size_t n) {
    std::size_t offset = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && offset < n;
         ++it) {
      asio::mutable_buffer b = *it;
      auto* p = static_cast<std::uint8_t*>(b.data());
      std::size_t take = std::min(b.size(), n - offset);
      for (std::size_t i = 0; i < take; ++i) {
        std::uint64_t at = tap_->read + offset + i;
        if (at >= 44 && at < 76) {
          tap_->received_session_id[at - 44] = p[i];
          if (tap_->normalize) p[i] = tap_->sent_session_id[at - 44];
        }
      }
      offset += take;
    }
    tap_->read += n;
  }

  asio::ip::tcp::socket socket_;
  HelloTap* tap_;
};

struct ClientResult {
  bool handshake_ok = false;
  std::string error;
  std::optional<base::Bytes> exporter;
};

// Connects to 127.0.0.1:port, runs the handshake (verifying the chain with
// `ca_pem` for `server_name` when it is not empty), exports the keying value
// for `label`/`context`, then calls `after` with the stream.
using TapStream = asio::ssl::stream<TapSocket>;

}  // namespace velt::peer::testing
