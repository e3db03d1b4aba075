#pragma once
// Reading one transport frame from an asynchronous byte stream.

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "velt/veil/transport_frame.hpp"

namespace velt::veil {

// The error a failed exact read becomes: the end of the stream (Asio's eof,
// or on Windows a pipe whose writing end closed) is "early eof" on every
// platform, any other failure is passed on as it is.
VeilError transport_read_error(const std::error_code& ec);

// Reads one frame through `read_exact`, a callable taking a mutable byte span
// and returning an awaitable error code (empty once the span is full). The
// padding is read and dropped; a declared total above 65535 reads nothing more.
template <typename ReadExact>
asio::awaitable<base::Result<base::Bytes, VeilError>> read_transport_frame_with(ReadExact read_exact) {
  std::uint8_t raw[kTransportHeaderLen];
  if (std::error_code ec = co_await read_exact(base::MutableByteSpan(raw, sizeof raw))) {
    co_return base::err(transport_read_error(ec));
  }
  auto header = parse_transport_header(raw);
  if (!header.ok()) co_return base::err(std::move(header).error());
  base::Bytes body(header->total(), 0);
  if (!body.empty()) {
    if (std::error_code ec = co_await read_exact(base::MutableByteSpan(body))) {
      co_return base::err(transport_read_error(ec));
    }
  }
  if (header->pad_len == 0) co_return body;
  co_return base::Bytes(body.begin(), body.begin() + header->frame_len);
}

// Reads one transport frame from any Asio AsyncReadStream (a TCP socket, the
// camouflaged TLS stream, a DuplexPipe end). The stream is left at the first
// byte after the frame's padding.
template <typename AsyncReadStream>
asio::awaitable<base::Result<base::Bytes, VeilError>> read_transport_frame(AsyncReadStream& stream) {
  co_return co_await read_transport_frame_with(
      [&stream](base::MutableByteSpan buf) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf.data(), buf.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        co_return ec;
      });
}

}  // namespace velt::veil
