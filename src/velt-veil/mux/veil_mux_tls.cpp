// The multiplexer over the camouflaged TLS stream.

#include <vector>

#include <asio/error.hpp>

#include "velt/veil/record_layer.hpp"
#include "velt/veil/veil_mux.hpp"

namespace velt::veil {

namespace {

class ShadeTlsMuxTransport final : public MuxTransport {
 public:
  explicit ShadeTlsMuxTransport(ShadeTlsStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(base::MutableByteSpan buf) override {
    auto r = co_await stream_.read_some(buf);
    if (!r.ok()) co_return std::pair{error_of(r.error()), std::size_t{0}};
    co_return std::pair{std::error_code(), *r};
  }

  asio::awaitable<std::error_code> write_all(base::ByteSpan data) override {
    auto written = co_await stream_.write_all(data);
    if (!written.ok()) co_return error_of(written.error());
    co_return std::error_code();
  }

  asio::awaitable<std::error_code> write_all_parts(base::ByteSpan head, base::ByteSpan body) override {
    auto written = co_await stream_.write_all(head, body);
    if (!written.ok()) co_return error_of(written.error());
    co_return std::error_code();
  }

  asio::awaitable<std::error_code> write_all_frames(std::span<const FrameParts> frames) override {
    pairs_.clear();
    for (const FrameParts& f : frames) pairs_.push_back(SealPair{f.head, f.body});
    auto written = co_await stream_.write_all_each(pairs_);
    if (!written.ok()) co_return error_of(written.error());
    co_return std::error_code();
  }

  void close() override { stream_.transport().close(); }

 private:
  // The driver only needs to know that the stream failed and whether it
  // simply ended.
  static std::error_code error_of(const base::IoError& e) {
    if (e.kind() == base::IoErrorKind::UnexpectedEof) return asio::error::eof;
    return std::make_error_code(std::errc::io_error);
  }

  ShadeTlsStream stream_;
  std::vector<SealPair> pairs_;  // kept between writes: no allocation per batch
};

}  // namespace

std::unique_ptr<MuxTransport> make_shade_tls_mux_transport(ShadeTlsStream stream) {
  return std::make_unique<ShadeTlsMuxTransport>(std::move(stream));
}

MuxDispatcher MuxDispatcher::create(const asio::any_io_executor& ex, ShadeTlsStream stream, MuxOptions options) {
  return create(ex, make_shade_tls_mux_transport(std::move(stream)), options);
}

}  // namespace velt::veil
