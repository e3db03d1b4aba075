/*
 * Tests the TLS side of the upstream by running real clients against a server on loopback. Most
 * handshakes go through run_client, which records the hello messages in a HelloTap, derives the
 * exporter value and hands the open stream to an optional callback. The authentication cases use
 * that value as the mask of the record they send, then wait on the server's statistics, because
 * the server handles the record independently of the client. The timestamp and malformed-record
 * checks call check_auth_record directly with fixed times, so they need no network or clock.
 */
#include "tls_acceptor.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "auth_check.hpp"
#include "tls_client_fixture.hpp"
#include "upstream_server.hpp"
#include "uuid_text.hpp"
#include "wire_labels.hpp"

namespace velt::peer {
namespace {

using namespace std::chrono_literals;
using testing::HelloTap;
using testing::TapSocket;
using testing::TapStream;

const auto kUuid = *uuid_from_text("7d3f1a2b-0c4e-4f6a-9b8c-112233445566");

// A fixed key of the bytes 0x40 to 0x5f, so a test can recompute the server's signal without
// asking the server for it.
std::array<std::uint8_t, 32> test_reality_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

PeerOptions options_for(TlsMode mode) {
  PeerOptions o;
  o.mode = mode;
  o.uuids = {kUuid};
  o.reality_private_key = test_reality_key();
  return o;
}

// Plain auth record bytes: 01 || uuid || ts LE || 00, masked.
base::Bytes auth_record(const std::array<std::uint8_t, 16>& uuid, std::uint64_t ts, base::ByteSpan mask) {
  // The record is 26 bytes: the version at offset 0, the uuid at 1 to 16, the timestamp at 17 to
  // 24 and the padding length at 25. The tests below change bytes by these offsets.
  base::ByteWriter w;
  w.write_u8(1);
  w.write_bytes(uuid);
  w.write_u64_le(ts);
  w.write_u8(0);
  base::Bytes out = w.take();
  // The mask repeats when it is shorter than the record; a 32-byte mask is used only up to its
  // byte 25.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= mask[i % mask.size()];
  return out;
}

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct ClientRun {
  std::error_code handshake_ec;
  std::optional<base::Bytes> exporter;
  HelloTap tap;
};

// Runs a libssl client against the server, synchronously with a bounded
// io_context run. `after` gets the established stream.
ClientRun run_client(const TestUpstream& server, bool verify, bool normalize,
                     const std::function<void(TapStream&, ClientRun&, asio::io_context&)>& after = {}) {
  // Declared before the stream, which holds a pointer to run.tap, so the tap is destroyed after
  // its user.
  ClientRun run;
  run.tap.normalize = normalize;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  if (verify) {
    ctx.add_certificate_authority(asio::buffer(server.chain().ca_pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  TapStream stream(TapSocket(std::move(sock), &run.tap), ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "test.local");
  if (verify) stream.set_verify_callback(asio::ssl::host_name_verification("test.local"));
  stream.async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) { run.handshake_ec = ec; });
  ioc.run_for(5s);
  // The exporter value exists only after a finished handshake, so a failed one leaves exporter
  // empty and never calls `after`.
  if (!run.handshake_ec) {
    const auto& l = wire_labels();
    base::Bytes out(32);
    if (SSL_export_keying_material(stream.native_handle(), out.data(), out.size(),
                                   reinterpret_cast<const char*>(l.exporter_label.data()),
                                   l.exporter_label.size(), l.exporter_context.data(),
                                   l.exporter_context.size(), 1) == 1)
      run.exporter = out;
    if (after) after(stream, run, ioc);
  }
  return run;
}

void send_record(TapStream& stream, asio::io_context& ioc, const base::Bytes& bytes) {
  // The earlier run_for stopped the context when it ran out of work; without a restart the next
  // run would return at once and the write would never progress.
  ioc.restart();
  asio::async_write(stream, asio::buffer(bytes), [](std::error_code, std::size_t) {});
  ioc.run_for(5s);
}

TEST(PeerTls, OpensslSClientCompletesStandardHandshake) {
  TestUpstream server(options_for(TlsMode::Standard));
  server.start();
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // string literal.
  char dir_template[] = "/tmp/velt-peer-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  write_test_chain(server.chain(), dir);
  // Input from /dev/null makes s_client leave after the handshake, and -verify_return_error turns
  // a failed verification into a failed connection. Standard error is merged in because the brief
  // summary is printed there.
  std::string cmd = "timeout 20 openssl s_client -tls1_3 -brief -connect 127.0.0.1:" +
                    std::to_string(server.port()) + " -servername test.local -verify_hostname test.local -CAfile " +
                    dir + "/ca.pem -verify_return_error </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  int status = pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Protocol version: TLSv1.3"), std::string::npos) << output;
  EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
  EXPECT_TRUE(server.wait_for([](const PeerStats& s) { return s.handshakes_ok == 1; }, 5s));
}

// The exporter of both sides agrees, so a record masked with the client's
// value is accepted; every rejection reason gives its own text.
struct AuthCase {
  const char* name;
  // Builds the bytes to send from the client's exporter value, which is known only once the
  // handshake is done.
  std::function<base::Bytes(base::ByteSpan mask)> record;
  const char* rejection;  // nullptr: accepted
};

class PeerAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(PeerAuth, ChecksTheRecordAfterTheHandshake) {
  const auto& c = GetParam();
  TestUpstream server(options_for(TlsMode::Standard));
  server.start();
  auto run = run_client(server, true, false, [&](TapStream& s, ClientRun& r, asio::io_context& ioc) {
    send_record(s, ioc, c.record(*r.exporter));
  });
  ASSERT_FALSE(run.handshake_ec) << run.handshake_ec.message();
  ASSERT_TRUE(run.exporter);
  // Waits for either outcome, so a wrong verdict shows up in the checks below with its error text
  // and not as a timeout.
  ASSERT_TRUE(server.wait_for([](const PeerStats& s) { return s.auth_accepted + s.auth_rejected == 1; }, 5s));
  auto st = server.stats();
  if (!c.rejection) {
    EXPECT_EQ(st.auth_accepted, 1u) << st.last_auth_error;
  } else {
    EXPECT_EQ(st.auth_rejected, 1u);
    EXPECT_EQ(st.last_auth_error, c.rejection);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerAuth,
    ::testing::Values(
        AuthCase{"Accepted",
                 [](base::ByteSpan m) {
                   auto wire = veil::encode_auth_record(kUuid, m.first<32>());
                   return base::Bytes(wire.begin(), wire.end());
                 },
                 nullptr},
        AuthCase{"UnknownUuid",
                 [](base::ByteSpan m) {
                   auto other = kUuid;
                   // Changes only the last byte, 0x66 to 0x67, so the record stays well formed and
                   // fails on the uuid lookup alone.
                   other[15] ^= 1;
                   return auth_record(other, now_secs(), m);
                 },
                 "InvalidUuid(UnknownUuid)"},
        AuthCase{"WrongMask",
                 [](base::ByteSpan m) {
                   base::Bytes wrong(m.begin(), m.end());
                   // Byte 0 of the mask covers the version, so version 1 decodes as 0x01 ^ 0x80 =
                   // 129, the number in the expected text.
                   wrong[0] ^= 0x80;
                   return auth_record(kUuid, now_secs(), wrong);
                 },
                 "InvalidUuid(MalformedRecord(UnknownVersion(129)))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerAuthCheck, TimestampOutsideTheWindowNamesBothTimes) {
  base::Bytes mask(32, 0x5a);
  auto rec = auth_record(kUuid, 100, mask);
  // The record is 400 seconds old against an allowed 300. The next check uses a server time of
  // 400, an age of exactly 300, and shows that the limit itself is still accepted.
  auto r = check_auth_record(rec, mask, {kUuid}, 500, 300);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "InvalidUuid(TimestampOutOfWindow { record_ts: 100, server_ts: 500, max_skew: 300 })");
  EXPECT_TRUE(check_auth_record(rec, mask, {kUuid}, 400, 300).ok());
  // 25 bytes is one short of the smallest record, so the length is reported before any field is
  // looked at.
  EXPECT_EQ(check_auth_record(base::ByteSpan(rec).first(25), mask, {kUuid}, 100, 300).error().display(),
            "InvalidUuid(MalformedRecord(TooShort(25)))");
  // XOR carries through the mask: the padding byte decodes as 0 ^ 3 = 3, while the record ends
  // right after it.
  rec[25] ^= 3;  // declares 3 padding bytes that are not there
  EXPECT_EQ(check_auth_record(rec, mask, {kUuid}, 100, 300).error().display(),
            "InvalidUuid(MalformedRecord(TruncatedPadding { declared: 3, available: 0 }))");
  EXPECT_EQ(check_auth_record({}, mask, {kUuid}, 100, 300).error().display(), "EmptyRecord");
}

TEST(PeerTls, RealityServerHelloCarriesTheSignalOnTheWire) {
  TestUpstream server(options_for(TlsMode::Reality));
  server.start();
  // With normalising on, the tap keeps the id seen on the wire but lets the client's own echo
  // check pass, so the handshake completes.
  auto run = run_client(server, false, true);
  ASSERT_FALSE(run.handshake_ec) << run.handshake_ec.message();
  EXPECT_NE(run.tap.received_session_id, run.tap.sent_session_id);
  // Recompute the signal from the ClientHello the client really sent.
  const auto& hello = run.tap.client_hello;
  ASSERT_GT(hello.size(), 76u);
  // The random starts after the record header (5), the handshake header (4) and the version (2).
  // The span points into run.tap.client_hello, as the key share found below does.
  base::ByteSpan random(hello.data() + 11, 32);
  // key_share: find the X25519 entry in the extensions.
  base::ByteReader r(base::ByteSpan(hello).subspan(5 + 4 + 2 + 32));
  // The reader stands at offset 43, the session id length. The id, the cipher suites (two-byte
  // length) and the compression methods (one-byte length) are skipped in turn to reach the
  // extensions.
  auto sid_len = *r.read_u8();
  r.skip(sid_len);
  r.skip(*r.read_u16_be());
  r.skip(*r.read_u8());
  base::ByteReader exts(*r.read_bytes(*r.read_u16_be()));
  std::optional<base::ByteSpan> share;
  while (!exts.empty() && !share) {
    auto type = *exts.read_u16_be();
    base::ByteReader body(*exts.read_bytes(*exts.read_u16_be()));
    if (type != 0x33) continue;
    // Skips the length of the key share list; the entries follow directly.
    body.skip(2);
    while (!body.empty()) {
      auto group = *body.read_u16_be();
      auto key = *body.read_bytes(*body.read_u16_be());
      if (group == 0x1d) share = key;
    }
  }
  ASSERT_TRUE(share);
  std::array<std::uint8_t, 16> r16{};
  // The server picks r16 at random for each hello, so it can only be taken from the second half of
  // the received id.
  std::copy_n(run.tap.received_session_id.begin() + 16, 16, r16.begin());
  auto expected = reality_session_id(test_reality_key(), *share, random, wire_labels().reality_label, r16);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*expected, run.tap.received_session_id);
  EXPECT_TRUE(server.wait_for([](const PeerStats& s) { return s.reality_signals_sent == 1; }, 5s));
}

TEST(PeerTls, RealityWithoutNormalisingFailsAtTheClient) {
  // A stock client checks the echo; the rewritten id proves the patch is on
  // the wire and not only in a log.
  TestUpstream server(options_for(TlsMode::Reality));
  server.start();
  // Certificate checking is off here, so an untrusted chain cannot be what makes the handshake
  // fail.
  auto run = run_client(server, false, false);
  EXPECT_TRUE(run.handshake_ec);
}

TEST(PeerTls, BadCertificateFaultIsRejectedByAVerifyingClient) {
  auto opts = options_for(TlsMode::Standard);
  opts.faults.bad_certificate = true;
  TestUpstream server(opts);
  server.start();
  auto run = run_client(server, true, false);
  EXPECT_TRUE(run.handshake_ec);
  // The same verifying client accepts a server without the fault, which ties the rejection above
  // to the bad certificate and not to the client's setup.
  auto good = options_for(TlsMode::Standard);
  TestUpstream good_server(good);
  good_server.start();
  EXPECT_FALSE(run_client(good_server, true, false).handshake_ec);
}

TEST(PeerTls, OnlyLoopbackIsServed) {
  auto opts = options_for(TlsMode::Standard);
  opts.listen_host = "0.0.0.0";
  TestUpstream server(opts);
  // The wildcard address would listen on every interface. The refusal comes from start, so
  // constructing the server with such options still works.
  EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace
}  // namespace velt::peer
