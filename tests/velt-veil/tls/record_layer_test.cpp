#include "velt/veil/record_layer.hpp"

#include "velt/base/duplex_pipe.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velt::veil {
namespace {

using asio::ip::tcp;
using base::IoErrorKind;

// Runs one coroutine body on `io` with a time bound; the body reports its
// result through gtest assertions.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run_for(std::chrono::seconds(20));
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
}

RecordProtection keys(std::uint16_t suite, std::uint8_t fill) {
  const Bytes secret(suite == kTlsAes256GcmSha384 ? 48 : 32, fill);
  return derive_traffic_keys(secret, suite).value();
}

// A record as a server would send it: `inner` (content plus inner type and
// any padding) sealed under `k` with sequence number `seq`.
Bytes sealed_record(RecordProtection& k, std::uint64_t seq, const Bytes& inner) {
  const auto header = application_record_header(inner.size() + kRecordTagLen);
  Bytes out(header.begin(), header.end());
  Bytes sealed = seal_tls_record(k, record_nonce(k.iv, seq), header, inner);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Bytes inner(const std::string& text, std::uint8_t type = 0x17, std::size_t zeros = 0) {
  Bytes b(text.begin(), text.end());
  b.push_back(type);
  b.insert(b.end(), zeros, 0);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A connected loopback TCP pair: the client side carries the ShadeTlsStream,
// the server side is driven by the test with plain socket calls.
struct LoopbackPair {
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  LoopbackPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

// A stream the record layer knows nothing special of: a loopback TCP socket
// seen only through the generic stream operations, so it goes through the
// generic transport (no immediate writes, no wait for readability without a
// buffer), on every platform.
class GenericStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit GenericStream(tcp::socket s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return s_.async_write_some(b, std::forward<Token>(token));
  }
  void close(std::error_code& ec) { s_.close(ec); }

 private:
  tcp::socket s_;
};

constexpr std::uint16_t kSuites[] = {kTlsAes128GcmSha256, kTlsAes256GcmSha384,
                                     kTlsChaCha20Poly1305Sha256};

TEST(RecordLayer, RoundTripEverySuiteOverTcp) {
  for (std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    LoopbackPair p;
    RecordProtection peer_write = keys(suite, 1);
    RecordProtection peer_read = keys(suite, 2);
    auto stream = ShadeTlsStream::over(std::move(p.client), keys(suite, 1), keys(suite, 2));
    asio::write(p.server, asio::buffer(concat({sealed_record(peer_write, 0, inner("hello ")),
                                               sealed_record(peer_write, 1, inner("world"))})));
    run(p.io, [&]() -> asio::awaitable<void> {
      Bytes got(11);
      auto r = co_await stream.read_exact(got);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");
      EXPECT_EQ(stream.read_seq(), 2u);
      auto w = co_await stream.write(base::as_bytes("ping"));
      EXPECT_TRUE(w.ok());
      EXPECT_EQ(*w, 4u);
      EXPECT_TRUE((co_await stream.flush()).ok());
    });
    auto rec = [&]() {
      asio::io_context io2;
      TlsRecord out;
      (void)io2;
      std::array<std::uint8_t, 5> h{};
      asio::read(p.server, asio::buffer(h));
      out.header = h;
      out.body.resize((h[3] << 8) | h[4]);
      asio::read(p.server, asio::buffer(out.body));
      return out;
    }();
    EXPECT_EQ(base::to_hex(rec.header), "1703030015");
    auto opened = open_tls_record(peer_read, record_nonce(peer_read.iv, 0), rec.header, rec.body);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, inner("ping"));
  }
}

TEST(RecordLayer, LargeWriteIsCutAt16384) {
  LoopbackPair p;
  RecordProtection peer_read = keys(kTlsAes128GcmSha256, 2);
  auto stream = ShadeTlsStream::over(std::move(p.client), keys(kTlsAes128GcmSha256, 1),
                                     keys(kTlsAes128GcmSha256, 2));
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  run(p.io, [&]() -> asio::awaitable<void> {
    auto first = co_await stream.write(data);
    EXPECT_EQ(first.value(), 16384u);
    auto second = co_await stream.write(ByteSpan(data).subspan(16384));
    EXPECT_EQ(second.value(), 20000u - 16384u);
    EXPECT_TRUE((co_await stream.flush()).ok());
    EXPECT_EQ(stream.write_seq(), 2u);
  });
  Bytes wire(16406 + 5 + 3616 + 1 + 16);
  asio::read(p.server, asio::buffer(wire));
  EXPECT_EQ(base::to_hex(ByteSpan(wire).first(5)), "1703034011");  // 16385 + 16
  auto r1 = open_tls_record(peer_read, record_nonce(peer_read.iv, 0), ByteSpan(wire).first(5),
                            ByteSpan(wire).subspan(5, 16401));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(Bytes(r1->begin(), r1->end() - 1), Bytes(data.begin(), data.begin() + 16384));
  EXPECT_EQ(r1->back(), 0x17);
  auto r2 = open_tls_record(peer_read, record_nonce(peer_read.iv, 1), ByteSpan(wire).subspan(16406, 5),
                            ByteSpan(wire).subspan(16411));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(Bytes(r2->begin(), r2->end() - 1), Bytes(data.begin() + 16384, data.end()));
}

// Each pair is cut into records of its own (a pair's two parts share them),
// so no record holds bytes of two pairs; they all arrive in order.
TEST(RecordLayer, WriteAllEachSealsEveryPairFromANewRecord) {
  LoopbackPair p;
  RecordProtection peer_read = keys(kTlsAes256GcmSha384, 2);
  auto stream = ShadeTlsStream::over(std::move(p.client), keys(kTlsAes256GcmSha384, 1),
                                     keys(kTlsAes256GcmSha384, 2));
  auto pattern = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  const Bytes head1 = pattern(9, 1), body1 = pattern(20000, 2), head2 = pattern(9, 3), head3 = pattern(5, 4),
              body3 = pattern(100, 5);
  const SealPair pairs[] = {{head1, body1}, {head2, {}}, {head3, body3}};
  run(p.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await stream.write_all_each(pairs)).ok());
    EXPECT_EQ(stream.pending_output_len(), 0u);
  });
  const Bytes first = concat({head1, body1});
  const std::vector<Bytes> want = {Bytes(first.begin(), first.begin() + 16384), Bytes(first.begin() + 16384, first.end()),
                                   head2, concat({head3, body3})};
  for (std::size_t seq = 0; seq < want.size(); ++seq) {
    SCOPED_TRACE(seq);
    std::array<std::uint8_t, 5> header{};
    asio::read(p.server, asio::buffer(header));
    Bytes body(static_cast<std::size_t>((header[3] << 8) | header[4]));
    asio::read(p.server, asio::buffer(body));
    auto opened = open_tls_record(peer_read, record_nonce(peer_read.iv, seq), header, body);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, concat({want[seq], Bytes{0x17}}));
  }
  EXPECT_EQ(stream.write_seq(), want.size());
}

TEST(RecordLayer, EmptyWriteSendsTypeByteOnlyRecord) {
  LoopbackPair p;
  RecordProtection peer_read = keys(kTlsChaCha20Poly1305Sha256, 2);
  auto stream = ShadeTlsStream::over(std::move(p.client), keys(kTlsChaCha20Poly1305Sha256, 1),
                                     keys(kTlsChaCha20Poly1305Sha256, 2));
  run(p.io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await stream.write({})).value(), 0u);
    EXPECT_TRUE((co_await stream.flush()).ok());
  });
  Bytes wire(5 + 17);
  asio::read(p.server, asio::buffer(wire));
  EXPECT_EQ(base::to_hex(ByteSpan(wire).first(5)), "1703030011");
  auto r = open_tls_record(peer_read, peer_read.iv, ByteSpan(wire).first(5), ByteSpan(wire).subspan(5));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes{0x17});
}

// What the peer sends, then what reading 4 bytes (or the error) gives.
struct ReadCase {
  const char* name;
  std::function<Bytes(RecordProtection&)> wire;  // given the peer's write keys
  bool close_after;
  std::string expect_text;   // 4 bytes of data, or an error's text
  IoErrorKind expect_kind = IoErrorKind::Other;
  std::uint64_t expect_read_seq = 0;
};

Bytes record_of_length(std::uint8_t type, std::size_t len) {
  Bytes b = {type, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  b.resize(5 + len, 0xaa);
  return b;
}

const ReadCase kReadCases[] = {
    {"plain record", [](RecordProtection& k) { return sealed_record(k, 0, inner("abcd")); }, false,
     "abcd", IoErrorKind::Other, 1},
    {"padding after the inner type",
     [](RecordProtection& k) { return sealed_record(k, 0, inner("abcd", 0x17, 3)); }, false, "abcd",
     IoErrorKind::Other, 1},
    {"ChangeCipherSpec records are skipped",
     [](RecordProtection& k) {
       const Bytes ccs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
       return concat({ccs, sealed_record(k, 0, inner("ab")), ccs, sealed_record(k, 1, inner("cd"))});
     },
     false, "abcd", IoErrorKind::Other, 2},
    {"session ticket is dropped but spends a sequence number",
     [](RecordProtection& k) {
       return concat({sealed_record(k, 0, inner("ticket", 0x16, 1)), sealed_record(k, 1, inner("abcd"))});
     },
     false, "abcd", IoErrorKind::Other, 2},
    {"all-zero plaintext is dropped",
     [](RecordProtection& k) {
       return concat({sealed_record(k, 0, Bytes(5, 0)), sealed_record(k, 1, inner("abcd"))});
     },
     false, "abcd", IoErrorKind::Other, 2},
    {"record of 16640 bytes is accepted",
     [](RecordProtection& k) {
       // 16640 = 16624 inner bytes + 16-byte tag.
       Bytes in = inner("abcd", 0x17, 16624 - 5);
       return sealed_record(k, 0, in);
     },
     false, "abcd", IoErrorKind::Other, 1},
    {"record of 16641 bytes is refused",
     [](RecordProtection&) { return record_of_length(0x17, 16641); }, false, "TLS record too large",
     IoErrorKind::InvalidData},
    {"end of stream at a record boundary",
     [](RecordProtection& k) { return sealed_record(k, 0, inner("ab")); }, true, "early eof",
     IoErrorKind::UnexpectedEof, 1},
    {"end of stream inside a header", [](RecordProtection&) { return Bytes{0x17, 0x03}; }, true,
     "early eof", IoErrorKind::UnexpectedEof},
    {"end of stream inside a body",
     [](RecordProtection& k) {
       Bytes r = sealed_record(k, 0, inner("abcd"));
       r.resize(r.size() - 3);
       return r;
     },
     true, "TLS record truncated", IoErrorKind::UnexpectedEof},
    {"plain alert",
     [](RecordProtection&) { return Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}; }, false,
     "TLS Alert received", IoErrorKind::ConnectionReset},
    {"handshake record in the application phase",
     [](RecordProtection&) { return record_of_length(0x16, 4); }, false,
     "unexpected TLS content type 22 in application phase", IoErrorKind::InvalidData},
    {"record that fails to open",
     [](RecordProtection& k) {
       Bytes r = sealed_record(k, 0, inner("abcd"));
       r.back() ^= 1;
       return r;
     },
     false, "AEAD decrypt failed", IoErrorKind::InvalidData, 1},
    {"empty application record fails to open",
     [](RecordProtection&) { return record_of_length(0x17, 0); }, false, "AEAD decrypt failed",
     IoErrorKind::InvalidData, 1},
    {"record sealed for another sequence number",
     [](RecordProtection& k) { return sealed_record(k, 1, inner("abcd")); }, false,
     "AEAD decrypt failed", IoErrorKind::InvalidData, 1},
};

// Ends the sending side of a test peer's stream.
template <typename Stream>
void shut_send(Stream& s) {
  if constexpr (requires { s.shutdown_send(); }) {
    s.shutdown_send();
  } else {
    s.shutdown(asio::socket_base::shutdown_send);
  }
}

// Reads of up to `room` bytes until 4 have come (0: one read_exact of 4).
// A room that holds a whole record has records opened straight into it.
asio::awaitable<base::Result<Bytes, base::IoError>> read_four(ShadeTlsStream& stream, std::size_t room) {
  if (room == 0) {
    Bytes got(4);
    auto r = co_await stream.read_exact(got);
    if (!r) co_return base::err(std::move(r).error());
    co_return got;
  }
  Bytes got;
  Bytes buf(room);
  while (got.size() < 4) {
    auto r = co_await stream.read_some(buf);
    if (!r) co_return base::err(std::move(r).error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

template <typename MakePair>
void run_read_table(MakePair make_pair, std::size_t room = 0) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    auto [io, client, server] = make_pair();
    {
    RecordProtection peer = keys(kTlsAes256GcmSha384, 3);
    auto stream = ShadeTlsStream::over(std::move(*client), keys(kTlsAes256GcmSha384, 3),
                                       keys(kTlsAes256GcmSha384, 4));
    const Bytes wire = c.wire(peer);
    run(*io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*server, asio::buffer(wire), asio::use_awaitable);
      if (c.close_after) shut_send(*server);
      auto r = co_await read_four(stream, room);
      if (r.ok()) {
        EXPECT_EQ(std::string(r->begin(), r->end()), c.expect_text);
        EXPECT_EQ(c.expect_kind, IoErrorKind::Other) << "expected an error";
      } else {
        EXPECT_EQ(r.error().display(), c.expect_text);
        EXPECT_EQ(r.error().kind(), c.expect_kind);
      }
      EXPECT_EQ(stream.read_seq(), c.expect_read_seq);
    });
    }
    // Sockets go before their io_context.
    server.reset();
    client.reset();
  }
}

auto tcp_pair() {
  auto io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = std::make_shared<tcp::socket>(*io);
  client->connect(acceptor.local_endpoint());
  auto server = std::make_shared<tcp::socket>(acceptor.accept());
  return std::tuple(io, client, server);
}

TEST(RecordLayer, ReadTableOverTcp) { run_read_table(tcp_pair); }

// The same records read into room for any whole record: each read hands
// out what one record holds, and a dropped record (the session ticket)
// gives nothing.
TEST(RecordLayer, ReadTableIntoRoomForWholeRecords) { run_read_table(tcp_pair, 64 * 1024); }

// The same records read a few bytes at a time: each record's plaintext is
// handed out over several reads, and a record that gives nothing (dropped,
// or all padding) does not end a read early.
TEST(RecordLayer, ReadTableIntoRoomForPartsOfRecords) {
  for (const std::size_t room : {1, 2, 5}) {
    SCOPED_TRACE(room);
    run_read_table(tcp_pair, room);
  }
}

// Full-size records, one padded, read with reads that cut them anywhere:
// a frame's headers, then bodies that end inside a record, at its last
// byte of data, or hold it whole. The bytes read are the bytes sent.
TEST(RecordLayer, ReadsCuttingRecordsAnywhereGiveTheBytesSent) {
  const std::vector<std::size_t> reads = {4, 9, 16371, 16384, 16383, 1, 16384, 7, 20000, 65536};
  for (const std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    LoopbackPair p;
    RecordProtection peer = keys(suite, 3);
    auto stream = ShadeTlsStream::over(std::move(p.client), keys(suite, 3), keys(suite, 4));
    Bytes sent;
    Bytes wire;
    for (std::uint64_t seq = 0; seq < 6; ++seq) {
      Bytes data(seq == 2 ? 16000 : kMaxRecordPlaintext);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seq * 7 + 1);
      sent.insert(sent.end(), data.begin(), data.end());
      Bytes in = data;
      in.push_back(kContentApplicationData);
      if (seq == 2) in.insert(in.end(), 200, 0);
      const Bytes rec = sealed_record(peer, seq, in);
      wire.insert(wire.end(), rec.begin(), rec.end());
    }
    run(p.io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(p.server, asio::buffer(wire), asio::use_awaitable);
      Bytes got;
      for (std::size_t want : reads) {
        want = std::min(want, sent.size() - got.size());
        if (want == 0) break;
        Bytes buf(want, 0xee);
        auto r = co_await stream.read_exact(buf);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) co_return;
        got.insert(got.end(), buf.begin(), buf.end());
      }
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
    });
  }
}

// The same table over a stream that cannot take immediate writes, which goes
// through the generic transport.
TEST(RecordLayer, ReadTableOverGenericStream) {
  run_read_table([] {
    auto [io, client, server] = tcp_pair();
    return std::tuple(io, std::make_shared<GenericStream>(std::move(*client)), server);
  });
}

// Over a stream that takes no immediate write, the sealed record waits for
// the flush (or the next write), and nothing is lost.
TEST(RecordLayer, WritesWaitForFlushOnGenericStreams) {
  LoopbackPair p;
  asio::io_context& io = p.io;
  GenericStream client(std::move(p.client));
  tcp::socket& server = p.server;
  RecordProtection peer_read = keys(kTlsAes128GcmSha256, 2);
  {
    auto stream = ShadeTlsStream::over(std::move(client), keys(kTlsAes128GcmSha256, 1),
                                       keys(kTlsAes128GcmSha256, 2));
    run(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await stream.write(base::as_bytes("one"))).value(), 3u);
      EXPECT_EQ(stream.pending_output_len(), 5u + 4 + 16);
      // The next write first finishes the previous record.
      EXPECT_EQ((co_await stream.write(base::as_bytes("two"))).value(), 3u);
      EXPECT_TRUE((co_await stream.flush()).ok());
      EXPECT_EQ(stream.pending_output_len(), 0u);
    });
  }
  Bytes wire(2 * (5 + 4 + 16));
  asio::read(server, asio::buffer(wire));
  for (std::uint64_t seq = 0; seq < 2; ++seq) {
    const ByteSpan rec = ByteSpan(wire).subspan(seq * 25, 25);
    auto opened = open_tls_record(peer_read, record_nonce(peer_read.iv, seq), rec.first(5), rec.subspan(5));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, inner(seq == 0 ? "one" : "two"));
  }
}

// The same table over the in-process duplex pipe.
TEST(RecordLayer, ReadTableOverDuplexPipe) {
  run_read_table([] {
    auto io = std::make_shared<asio::io_context>();
    auto [a, b] = base::make_duplex_pipe(io->get_executor());
    return std::tuple(io, std::make_shared<base::DuplexPipe>(std::move(a)),
                      std::make_shared<base::DuplexPipe>(std::move(b)));
  });
}

TEST(RecordLayer, LargeWriteAndClosedPeerOverDuplexPipe) {
  asio::io_context io;
  auto [client, server] = base::make_duplex_pipe(io.get_executor());
  RecordProtection peer_read = keys(kTlsChaCha20Poly1305Sha256, 2);
  auto stream = ShadeTlsStream::over(std::move(client), keys(kTlsChaCha20Poly1305Sha256, 1),
                                     keys(kTlsChaCha20Poly1305Sha256, 2));
  const Bytes data(20000, 0x42);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await stream.write(data)).value(), 16384u);
    EXPECT_TRUE((co_await stream.flush()).ok());
    Bytes wire(16406);
    co_await asio::async_read(server, asio::buffer(wire), asio::use_awaitable);
    EXPECT_EQ(base::to_hex(ByteSpan(wire).first(5)), "1703034011");
    auto opened = open_tls_record(peer_read, peer_read.iv, ByteSpan(wire).first(5), ByteSpan(wire).subspan(5));
    EXPECT_TRUE(opened.ok());
    // The peer goes away: the write is still taken, the flush reports it.
    server.close();
    EXPECT_EQ((co_await stream.write(ByteSpan(data).subspan(16384))).value(), 3616u);
    auto f = co_await stream.flush();
    EXPECT_FALSE(f.ok());
    if (!f.ok()) {
      EXPECT_EQ(f.error().kind(), IoErrorKind::BrokenPipe) << f.error().debug();
    }
  });
}

TEST(RecordLayer, FailedImmediateWriteIsReportedByFlush) {
  LoopbackPair p;
  auto stream = ShadeTlsStream::over(std::move(p.client), keys(kTlsAes128GcmSha256, 1),
                                     keys(kTlsAes128GcmSha256, 2));
  // The write side is shut: every socket write fails.
  auto* transport = dynamic_cast<AsioRecordTransport<tcp::socket>*>(&stream.transport());
  ASSERT_NE(transport, nullptr);
  transport->stream().shutdown(asio::socket_base::shutdown_send);
  run(p.io, [&]() -> asio::awaitable<void> {
    auto w = co_await stream.write(base::as_bytes("data"));
    EXPECT_TRUE(w.ok());
    if (!w.ok()) co_return;
    EXPECT_EQ(*w, 4u);
    EXPECT_EQ(stream.pending_output_len(), 5u + 5 + 16);
    auto f = co_await stream.flush();
    EXPECT_FALSE(f.ok());
    if (f.ok()) co_return;
    EXPECT_EQ(f.error().kind(), IoErrorKind::BrokenPipe) << f.error().debug();
    // The next write reports it too, before sealing anything.
    auto w2 = co_await stream.write(base::as_bytes("more"));
    EXPECT_FALSE(w2.ok());
    EXPECT_EQ(stream.write_seq(), 1u);
  });
}

TEST(RecordLayer, PendingReadDoesNotBlockWrite) {
  LoopbackPair p;
  RecordProtection peer_write = keys(kTlsAes128GcmSha256, 1);
  RecordProtection peer_read = keys(kTlsAes128GcmSha256, 2);
  auto stream = ShadeTlsStream::over(std::move(p.client), keys(kTlsAes128GcmSha256, 1),
                                     keys(kTlsAes128GcmSha256, 2));
  bool read_done = false;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    Bytes got(3);
    auto r = co_await stream.read_exact(got);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(got.begin(), got.end()), "ack");
    read_done = true;
  }, asio::detached);
  run(p.io, [&]() -> asio::awaitable<void> {
    // The reader above is parked on the silent socket; writing still works.
    EXPECT_FALSE(read_done);
    EXPECT_TRUE((co_await stream.write(base::as_bytes("hi"))).ok());
    EXPECT_TRUE((co_await stream.flush()).ok());
    Bytes wire(5 + 3 + 16);
    co_await asio::async_read(p.server, asio::buffer(wire), asio::use_awaitable);
    auto opened = open_tls_record(peer_read, peer_read.iv, ByteSpan(wire).first(5), ByteSpan(wire).subspan(5));
    EXPECT_TRUE(opened.ok());
    EXPECT_FALSE(read_done);
    const Bytes reply = sealed_record(peer_write, 0, inner("ack"));
    co_await asio::async_write(p.server, asio::buffer(reply), asio::use_awaitable);
    for (int i = 0; i < 1000 && !read_done; ++i) {
      asio::steady_timer t(p.io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(read_done);
  });
}

// The read half holds its staging buffer only while bytes are coming: a read
// that waits with nothing buffered lets it go (on a TCP socket, which can
// wait without one), one that waits for the rest of a record keeps it, and
// the bytes that arrive later are read all the same. A stream that cannot
// wait without a buffer (a generic stream) keeps it throughout.
template <typename Stream>
void check_read_buffer_while_waiting(asio::io_context& io, Stream client, tcp::socket& server, bool released_when_idle) {
  RecordProtection peer_write = keys(kTlsAes128GcmSha256, 1);
  auto stream = ShadeTlsStream::over(std::move(client), keys(kTlsAes128GcmSha256, 1),
                                     keys(kTlsAes128GcmSha256, 2));
  EXPECT_FALSE(stream.holds_read_buffer());
  std::string got_text;  // of the last read, or its error
  int reads_done = 0;
  auto read = [&](std::size_t n) {
    asio::co_spawn(io, [&, n]() -> asio::awaitable<void> {
      Bytes got(n);
      auto r = co_await stream.read_exact(got);
      got_text = r.ok() ? std::string(got.begin(), got.end()) : "error: " + r.error().message();
      ++reads_done;
    }, asio::detached);
  };
  // Runs the scheduler until `done` holds (bounded), then until nothing is ready.
  auto run_until = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      io.restart();  // it stops whenever it runs out of work
      io.run_one_for(std::chrono::milliseconds(20));
    }
    io.restart();
    io.poll();
    return done();
  };
  auto send = [&](ByteSpan bytes) { asio::write(server, asio::buffer(bytes.data(), bytes.size())); };
  // Starts a read of `n` bytes that finds nothing to read: it stays pending
  // (the earlier `done` reads all finished) and the buffer is let go or kept.
  auto read_waits = [&](std::size_t n, int done) {
    read(n);
    ASSERT_TRUE(run_until([] { return true; }));
    EXPECT_EQ(reads_done, done);
    EXPECT_EQ(stream.holds_read_buffer(), !released_when_idle);
  };

  // Idle from the start: nothing taken while waiting.
  ASSERT_NO_FATAL_FAILURE(read_waits(3, 0));
  const Bytes first = sealed_record(peer_write, 0, inner("one"));
  send(first);
  ASSERT_TRUE(run_until([&] { return reads_done == 1; }));
  EXPECT_EQ(got_text, "one");

  // Waiting again with nothing buffered.
  ASSERT_NO_FATAL_FAILURE(read_waits(5, 1));
  // Half a record arrives: the buffer is taken and kept for the rest.
  const Bytes second = sealed_record(peer_write, 1, inner("two 2"));
  send(ByteSpan(second).first(9));
  ASSERT_TRUE(run_until([&] { return stream.holds_read_buffer(); }));
  EXPECT_EQ(reads_done, 1);
  EXPECT_TRUE(stream.holds_read_buffer());
  send(ByteSpan(second).subspan(9));
  ASSERT_TRUE(run_until([&] { return reads_done == 2; }));
  EXPECT_EQ(got_text, "two 2");
  EXPECT_EQ(stream.read_seq(), 2u);

  // Two records at once, read one at a time: the second is handed out from
  // the buffer without a wait; then the next read waits without it again.
  send(concat({sealed_record(peer_write, 2, inner("abc")), sealed_record(peer_write, 3, inner("def"))}));
  read(3);
  ASSERT_TRUE(run_until([&] { return reads_done == 3; }));
  EXPECT_EQ(got_text, "abc");
  read(3);
  ASSERT_TRUE(run_until([&] { return reads_done == 4; }));
  EXPECT_EQ(got_text, "def");
  ASSERT_NO_FATAL_FAILURE(read_waits(1, 4));
  // The end of the stream met while waiting is reported as it always was.
  server.close();
  ASSERT_TRUE(run_until([&] { return reads_done == 5; }));
  EXPECT_EQ(got_text, "error: early eof");
}

TEST(RecordLayer, ReadBufferIsLetGoWhileWaitingForBytes) {
  {
    SCOPED_TRACE("tcp");
    LoopbackPair p;
    check_read_buffer_while_waiting(p.io, std::move(p.client), p.server, true);
  }
  {
    SCOPED_TRACE("generic stream");
    LoopbackPair p;
    check_read_buffer_while_waiting(p.io, GenericStream(std::move(p.client)), p.server, false);
  }
}

TEST(ReadTlsRecord, HandshakeReaderTable) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string expect;  // "type:len" of the record, or the error text
  };
  const Bytes ccs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  const Case cases[] = {
      {"handshake record", concat({Bytes{0x16, 0x03, 0x03, 0x00, 0x02, 0xaa, 0xbb}}), "22:2"},
      {"ChangeCipherSpec skipped", concat({ccs, ccs, record_of_length(0x17, 40)}), "23:40"},
      {"16640 accepted", record_of_length(0x17, 16640), "23:16640"},
      {"16641 refused", record_of_length(0x17, 16641), "TLS record too large: 16641"},
      {"empty body", Bytes{0x15, 0x03, 0x03, 0x00, 0x00}, "21:0"},
      {"short header", Bytes{0x16, 0x03}, "early eof"},
      {"short body", Bytes{0x16, 0x03, 0x03, 0x00, 0x04, 1, 2}, "early eof"},
      {"nothing", Bytes{}, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair p;
    run(p.io, [&]() -> asio::awaitable<void> {
      if (!c.wire.empty()) co_await asio::async_write(p.server, asio::buffer(c.wire), asio::use_awaitable);
      p.server.shutdown(asio::socket_base::shutdown_send);
      auto r = co_await read_tls_record(p.client);
      if (r.ok()) {
        EXPECT_EQ(std::to_string(r->type()) + ":" + std::to_string(r->body.size()), c.expect);
      } else {
        EXPECT_EQ(r.error().display(), c.expect);
        EXPECT_EQ(r.error().kind(), c.expect == "early eof" ? IoErrorKind::UnexpectedEof
                                                             : IoErrorKind::InvalidData);
      }
    });
  }
}

TEST(RecordLayer, ReleaseZeroesTheIv) {
  alignas(RecordProtection) unsigned char storage[sizeof(RecordProtection)];
  auto* rp = new (storage) RecordProtection(keys(kTlsAes128GcmSha256, 9));
  const std::size_t iv_offset = reinterpret_cast<unsigned char*>(rp->iv.data()) - storage;
  bool any = false;
  for (auto b : rp->iv) any |= b != 0;
  ASSERT_TRUE(any);
  rp->~RecordProtection();
  for (std::size_t i = 0; i < kRecordIvLen; ++i) EXPECT_EQ(storage[iv_offset + i], 0) << i;
}

}  // namespace
}  // namespace velt::veil
