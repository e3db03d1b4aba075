#include "peer_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>
#include <velt/veil/key_schedule.hpp>
#include <velt/veil/record_layer.hpp>

#include <velt/veil/transport_frame.hpp>

namespace velt::peer {
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// libssl's write side: a BIO that appends what libssl writes (sealed
// records, and alerts or key updates from the engine's reads) to the
// transport's buffer of bytes to send, with no copy in between.
int sink_write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  auto* to = static_cast<base::Bytes*>(BIO_get_data(b));
  to->insert(to->end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  *written = len;
  return 1;
}

long sink_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<base::Bytes*>(BIO_get_data(b))->size());
    default:
      return 0;
  }
}

int mark_ready(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A source/sink BIO method named `name`, ready on creation, with the
// callbacks `set` installs (false when one did not take).
BIO_METHOD* new_bio_method(const char* name, bool (*set)(BIO_METHOD*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m == nullptr || !set(m) || BIO_meth_set_create(m, mark_ready) != 1) throw std::bad_alloc();
  return m;
}

const BIO_METHOD* sink_method() {
  static BIO_METHOD* const method = new_bio_method("peer transport sink", [](BIO_METHOD* m) {
    return BIO_meth_set_write_ex(m, sink_write) == 1 && BIO_meth_set_ctrl(m, sink_ctrl) == 1;
  });
  return method;
}

// What `s` has for `out` right now: first the bytes the TLS stream's engine
// had taken from the socket and not yet handed on, then the (non-blocking)
// socket itself. `would_block` when nothing has come, `eof` at the end.
std::pair<std::error_code, std::size_t> take_from_source(SocketSource& s, base::MutableByteSpan out) {
  if (s.prefix_at < s.prefix.size()) {
    const std::size_t n = std::min(out.size(), s.prefix.size() - s.prefix_at);
    std::memcpy(out.data(), s.prefix.data() + s.prefix_at, n);
    s.prefix_at += n;
    if (s.prefix_at == s.prefix.size()) base::Bytes().swap(s.prefix);
    return {std::error_code{}, n};
  }
  for (;;) {
    const ssize_t n = ::recv(s.fd, out.data(), out.size(), 0);
    if (n > 0) return {std::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) {
      s.ended = true;
      return {asio::error::eof, 0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    s.error = errno;
    return {std::error_code(errno, asio::error::get_system_category()), 0};
  }
}

// libssl's read side, over the same source.
int source_read(BIO* b, char* data, std::size_t len, std::size_t* read) {
  auto* s = static_cast<SocketSource*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto [ec, n] = take_from_source(*s, base::MutableByteSpan(reinterpret_cast<std::uint8_t*>(data), len));
  if (!ec) {
    *read = n;
    return 1;
  }
  if (ec == asio::error::would_block) BIO_set_retry_read(b);
  return 0;
}

long source_ctrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<SocketSource*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->prefix.size() - s->prefix_at);
    case BIO_CTRL_EOF:
      return s->ended ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* source_method() {
  static BIO_METHOD* const method = new_bio_method("peer transport source", [](BIO_METHOD* m) {
    return BIO_meth_set_read_ex(m, source_read) == 1 && BIO_meth_set_ctrl(m, source_ctrl) == 1;
  });
  return method;
}

// The byte stream under the record layer once libssl is out of the way:
// reads from the same source as libssl's would have, writes straight to
// the socket. The transport closes the socket itself.
class SourceTransport final : public veil::RecordTransport {
 public:
  SourceTransport(SocketSource& source, asio::ip::tcp::socket& socket) : source_(source), socket_(socket) {}

  asio::awaitable<IoResult> read_some(base::MutableByteSpan out) override {
    for (;;) {
      const IoResult got = try_read_some(out);
      if (got.first != asio::error::would_block) co_return got;
      if (const auto ec = co_await wait_readable()) co_return IoResult{ec, 0};
    }
  }
  bool waits_for_readable() const override { return true; }
  IoResult try_read_some(base::MutableByteSpan out) override {
    // Once closed, the descriptor number may already name something else.
    if (!socket_.is_open()) return {asio::error::operation_aborted, 0};
    return take_from_source(source_, out);
  }
  asio::awaitable<std::error_code> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
    co_return ec;
  }
  asio::awaitable<IoResult> write_some(base::ByteSpan data) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
    co_return IoResult{ec, n};
  }
  IoResult try_write_some(base::ByteSpan data) override {
    std::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);  // non-blocking
    return {ec, n};
  }
  void close() override {}

 private:
  SocketSource& source_;
  asio::ip::tcp::socket& socket_;
};

// The record layer's errors as the ones libssl's reads give: the end of the
// input at a record boundary, a record cut off by it, the socket's own.
std::error_code error_of(const base::IoError& e) {
  if (e.kind() == base::IoErrorKind::UnexpectedEof)
    return e.message() == veil::record_truncated_error().message() ? std::error_code(asio::ssl::error::stream_truncated)
                                                                    : std::error_code(asio::error::eof);
  if (e.repr() == base::IoError::Repr::Os) return std::error_code(e.os_code(), asio::error::get_system_category());
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

PeerTransport::PeerTransport(std::unique_ptr<TlsStream> stream, const FaultSwitches& faults,
                             std::shared_ptr<LiveConnection> live)
    : stream_(std::move(stream)), faults_(faults), stall_timer_(stream_->get_executor()), live_(std::move(live)) {
  if (live_) live_->close = [this] { close(); };
  // The handshake's output has normally left (its write completed before
  // the auth record was read): libssl then writes into the sink BIO from
  // here on, and the engine keeps its own for reading. Anything still
  // queued in the engine keeps every write on the engine's path.
  SSL* ssl = stream_->native_handle();
  if (BIO_ctrl_wpending(SSL_get_wbio(ssl)) == 0) {
    sealed_ = BIO_new(sink_method());
    if (sealed_ == nullptr) throw std::bad_alloc();
    BIO_set_data(sealed_, &sealing_);
    SSL_set_bio(ssl, SSL_get_rbio(ssl), sealed_);
    read_around_engine();
  }
}

void PeerTransport::read_around_engine() {
  // Only when the engine keeps no bytes of its own: all it has read from the
  // socket has gone into the BIO pair, where libssl has read it or it waits.
  SSL* ssl = stream_->native_handle();
  BIO* pair = SSL_get_rbio(ssl);
  const std::size_t waiting = BIO_ctrl_pending(pair);
  if (stream_->next_layer().bytes_read() != BIO_number_read(pair) + waiting) return;
  std::error_code ec;
  stream_->lowest_layer().non_blocking(true, ec);
  if (ec) return;
  auto source = std::make_unique<SocketSource>();
  source->fd = stream_->lowest_layer().native_handle();
  source->prefix.resize(waiting);
  for (std::size_t taken = 0; taken < waiting;) {
    std::size_t got = 0;
    // Part of the connection's bytes would be lost: the connection cannot go on.
    if (BIO_read_ex(pair, source->prefix.data() + taken, waiting - taken, &got) != 1)
      throw std::runtime_error("the TLS engine's buffered bytes could not be taken over");
    taken += got;
  }
  source_ = std::move(source);
  if (carry_on_without_libssl()) return;
  BIO* in = BIO_new(source_method());
  if (in == nullptr) throw std::bad_alloc();
  BIO_set_data(in, source_.get());
  // Records are read ahead in one socket read where they are there already.
  SSL_set_read_ahead(ssl, 1);
  SSL_set0_rbio(ssl, in);  // frees the engine's half of the pair
}

bool PeerTransport::carry_on_without_libssl() {
  SSL* ssl = stream_->native_handle();
  RecordHandover* handover = stream_->next_layer().handover();
  if (handover == nullptr) return false;
  // The secrets are wiped as this returns, whether they were used or not.
  const base::SecretBytes client_secret = std::move(handover->client_secret);
  const base::SecretBytes server_secret = std::move(handover->server_secret);
  // libssl must hold nothing of the input: no record half read, no
  // plaintext not yet handed out.
  if (client_secret.empty() || server_secret.empty() || SSL_has_pending(ssl) != 0) return false;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return false;
  const auto suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
  auto read_keys = veil::derive_traffic_keys(client_secret.span(), suite);
  auto write_keys = veil::derive_traffic_keys(server_secret.span(), suite);
  if (!read_keys || !write_keys) return false;
  records_ = std::make_unique<veil::ShadeTlsStream>(
      std::make_unique<SourceTransport>(*source_, stream_->lowest_layer()), std::move(*read_keys),
      std::move(*write_keys));
  records_->continue_sequences(handover->records_read, handover->records_written);
  return true;
}

PeerTransport::~PeerTransport() {
  *alive_ = false;
  if (live_) live_->close = nullptr;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> PeerTransport::read_some(base::MutableByteSpan buf) {
  std::pair<std::error_code, std::size_t> result{};
  if (!stalled_ && source_) {
    result = co_await read_direct(buf);
    // A read that libssl answered from bytes it had read ahead completes
    // without waiting. Under the slow-reader fault the control loop gets to
    // see the Caps just read (and stop the reading) before anything after
    // them is delivered, as when every read waited.
    if (faults_.slow_reader) co_await asio::post(stream_->get_executor(), asio::use_awaitable);
  } else if (!stalled_) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    result = {ec, n};
  }
  // Stalled (also when the stall began while this read was under way):
  // nothing read from here on is delivered; wait until the close.
  if (stalled_ && !closed_) {
    stall_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await stall_timer_.async_wait(use_tuple);
    result = {asio::error::operation_aborted, 0};
  }
  co_return result;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> PeerTransport::read_direct(base::MutableByteSpan buf) {
  if (records_) {
    if (closed_) co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
    auto got = co_await records_->read_some(buf);
    if (!got) co_return std::pair{error_of(got.error()), std::size_t{0}};
    co_return std::pair{std::error_code{}, *got};
  }
  SSL* ssl = stream_->native_handle();
  for (;;) {
    // The socket's descriptor may already name something else once closed.
    if (closed_) co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1) co_return std::pair{std::error_code{}, n};
    const int reason = SSL_get_error(ssl, 0);
    if (reason == SSL_ERROR_WANT_READ) {
      auto [ec] = co_await stream_->lowest_layer().async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    // The same errors the engine reports: the end after the peer's
    // close_notify, a truncated stream when the socket ended without one.
    std::error_code ec;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if (source_->error != 0) {
      ec = std::error_code(source_->error, asio::error::get_system_category());
    } else if (source_->ended) {
      ec = asio::ssl::error::stream_truncated;
    } else if (const auto code = ERR_get_error(); code != 0) {
      ec = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
    } else {
      ec = asio::error::broken_pipe;
    }
    co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> PeerTransport::raw_write(base::ByteSpan data) {
  const veil::SealPair whole{data, {}};
  co_return co_await raw_write(std::span<const veil::SealPair>(&whole, 1));
}

asio::awaitable<std::error_code> PeerTransport::raw_write(std::span<const veil::SealPair> pairs) {
  if (closed_) co_return std::error_code(asio::error::broken_pipe);
  // One write at a time on the TLS stream: wait out a delayed flush.
  auto alive = alive_;
  while (writing_) {
    asio::steady_timer t(stream_->get_executor(), std::chrono::milliseconds(1));
    co_await t.async_wait(use_tuple);
    if (!*alive) co_return std::error_code(asio::error::operation_aborted);
  }
  writing_ = true;
  auto ec = co_await seal_and_send(pairs);
  writing_ = false;
  co_return ec;
}

asio::awaitable<std::error_code> PeerTransport::seal_and_send(std::span<const veil::SealPair> pairs) {
  if (records_) {
    auto sent = co_await records_->write_all_each(pairs);
    co_return sent ? std::error_code{} : error_of(sent.error());
  }
  // libssl and the plain socket take one run of bytes.
  base::ByteSpan data;
  if (pairs.size() == 1 && pairs[0].more.empty()) {
    data = pairs[0].data;
  } else {
    joined_.clear();
    for (const veil::SealPair& p : pairs) {
      joined_.insert(joined_.end(), p.data.begin(), p.data.end());
      joined_.insert(joined_.end(), p.more.begin(), p.more.end());
    }
    data = joined_;
  }
  if (sealed_ == nullptr) {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  SSL* ssl = stream_->native_handle();
  for (std::size_t at = 0; at < data.size();) {
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl, data.data() + at, data.size() - at, &written) != 1) {
      // libssl refused (the connection failed or was shut down): never
      // reported as success, also when its error queue says nothing.
      const auto code = ERR_get_error();
      if (code == 0) co_return std::error_code(asio::error::broken_pipe);
      co_return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
    }
    at += written;
  }
  // Whatever libssl wrote, also output of the engine's reads (alerts, key
  // updates) that waited here, leaves in order. What reads seal while this
  // write is under way goes to the other buffer and leaves with the next.
  std::swap(out_, sealing_);
  sealing_.clear();
  auto [ec, n] = co_await asio::async_write(stream_->next_layer(), asio::buffer(out_), use_tuple);
  (void)n;
  co_return ec;
}

bool PeerTransport::reframing() const {
  return faults_.pad_frames || faults_.split_frames || faults_.merge_frames || faults_.close_mid_frame;
}

asio::awaitable<std::error_code> PeerTransport::write_all_frames(std::span<const veil::FrameParts> frames) {
  if (reframing()) co_return co_await MuxTransport::write_all_frames(frames);
  // Each frame's head and body as they are: the record layer seals them in
  // place, libssl gets them joined (see seal_and_send). A local list: a
  // write waiting its turn must not change the one under way.
  std::vector<veil::SealPair> pairs;
  pairs.reserve(frames.size());
  for (const veil::FrameParts& f : frames) pairs.push_back(veil::SealPair{f.head, f.body});
  co_return co_await raw_write(std::span<const veil::SealPair>(pairs));
}

asio::awaitable<std::error_code> PeerTransport::write_all(base::ByteSpan data) {
  if (!reframing()) co_return co_await raw_write(data);
  // Cut the byte stream into whole transport frames.
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t at = 0;
  while (pending_.size() - at >= veil::kTransportHeaderLen) {
    base::ByteReader r(base::ByteSpan(pending_).subspan(at));
    const std::size_t frame_len = *r.read_u16_le();
    const std::size_t pad_len = *r.read_u16_le();
    const std::size_t whole = veil::kTransportHeaderLen + frame_len + pad_len;
    if (pending_.size() - at < whole) break;
    base::Bytes frame(pending_.begin() + static_cast<std::ptrdiff_t>(at + veil::kTransportHeaderLen),
                      pending_.begin() + static_cast<std::ptrdiff_t>(at + veil::kTransportHeaderLen + frame_len));
    at += whole;
    if (auto ec = co_await write_frame(frame)) co_return ec;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  co_return std::error_code{};
}

asio::awaitable<std::error_code> PeerTransport::write_frame(base::ByteSpan frame) {
  const std::size_t pad = faults_.pad_frames ? std::min(kPadding, veil::kMaxTransportBody - frame.size()) : 0;
  base::ByteWriter w;
  w.write_u16_le(static_cast<std::uint16_t>(frame.size()));
  w.write_u16_le(static_cast<std::uint16_t>(pad));
  w.write_bytes(frame);
  for (std::size_t i = 0; i < pad; ++i) w.write_u8(static_cast<std::uint8_t>(0xA5 ^ i));
  base::Bytes out = w.take();

  if (faults_.close_mid_frame && first_frame_) {
    // Half of the first frame, then the connection goes away.
    first_frame_ = false;
    auto ec = co_await raw_write(base::ByteSpan(out).first(out.size() / 2));
    close();
    co_return ec ? ec : std::error_code(asio::error::broken_pipe);
  }
  first_frame_ = false;
  if (faults_.split_frames) {
    // Three writes, so three records: into the header, through the body,
    // and the last byte alone.
    const std::size_t cut1 = std::min<std::size_t>(3, out.size());
    const std::size_t cut2 = out.size() > cut1 + 1 ? out.size() - 1 : out.size();
    for (auto [from, to] : {std::pair{std::size_t{0}, cut1}, std::pair{cut1, cut2}, std::pair{cut2, out.size()}}) {
      if (from == to) continue;
      if (auto ec = co_await raw_write(base::ByteSpan(out).subspan(from, to - from))) co_return ec;
    }
    co_return std::error_code{};
  }
  if (faults_.merge_frames) {
    merged_.insert(merged_.end(), out.begin(), out.end());
    if (++merged_count_ >= kMergeCount || merged_.size() >= 16384) {
      base::Bytes batch = std::move(merged_);
      merged_.clear();
      merged_count_ = 0;
      co_return co_await raw_write(batch);
    }
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      asio::co_spawn(stream_->get_executor(), flush_merged_later(), asio::detached);
    }
    co_return std::error_code{};
  }
  co_return co_await raw_write(out);
}

asio::awaitable<void> PeerTransport::flush_merged_later() {
  // Frames that found no partner within the hold time leave together.
  auto alive = alive_;
  for (;;) {
    asio::steady_timer t(stream_->get_executor(), kMergeHold);
    co_await t.async_wait(use_tuple);
    if (!*alive) co_return;
    if (closed_) break;
    if (writing_) continue;
    if (merged_.empty()) break;
    base::Bytes batch = std::move(merged_);
    merged_.clear();
    merged_count_ = 0;
    writing_ = true;
    const veil::SealPair whole{batch, {}};
    auto ec = co_await seal_and_send(std::span<const veil::SealPair>(&whole, 1));
    if (!*alive) co_return;
    writing_ = false;
    if (ec || merged_.empty()) break;
  }
  flush_scheduled_ = false;
}

void PeerTransport::close() {
  if (closed_) return;
  closed_ = true;
  stall_timer_.cancel();
  std::error_code ignored;
  stream_->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  stream_->lowest_layer().close(ignored);
}

}  // namespace velt::peer
