// The client handshake against a scripted TLS 1.3 server on loopback (see
// scripted_tls_server.hpp): interop of the key schedule, the retry form, the
// reality signal, the encrypted-flight table, the certificate check and the
// release of every secret when the handshake ends or is abandoned.

#include "velt/veil/shade_tls_connect.hpp"

#include <chrono>
#include <memory>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "scripted_tls_server.hpp"

namespace velt::veil {
namespace {

using namespace velt::veil::testing;
using asio::ip::tcp;
using base::Bytes;
using base::ByteSpan;

// Client side of one run. The defaults give a handshake without certificate check or reality
// signal but with exported keying material. Label and context are both set by default because
// exporter_of dereferences them, so a test that clears one must not call that helper.
struct ClientSetup {
  HelloProfile profile = HelloProfile::GreasedHybrid;
  bool verify = false;
  bool reality = false;
  std::array<std::uint8_t, 32> reality_key{};
  std::optional<Bytes> exporter_label = Bytes{'l', 'b', 'l'};
  std::optional<Bytes> exporter_context = Bytes{'c', 't', 'x'};
  std::vector<Bytes> trusted;
};

// What one run leaves behind for the assertions. The hooks and the spawned coroutines keep
// references into this object, so it must stay at one address, and run_handshake therefore builds
// it on the heap and hands out the pointer instead of returning it by value.
struct RunResult {
  // Declared first so it goes last: a finished handshake's stream lives on it.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  ShadeTlsHooks hooks;
  std::optional<base::Result<TlsHandshakeOutcome, ShadeTlsError>> client;
  ServerView server;
  std::map<std::string, Bytes> key_log;
  std::vector<std::pair<std::string, bool>> released;  // name, all bytes zero

  // A run that never finished gives the same text as a successful one. Tests must look at client
  // itself when they need to tell the two apart.
  std::string error() const {
    return client && !client->ok() ? client->error().display() : std::string("<no error>");
  }
};

// Runs one handshake against the script on loopback. With `handler_limit`,
// the io_context runs that many handlers and is then destroyed with the
// handshake suspended wherever it is: the caller has abandoned it.
std::unique_ptr<RunResult> run_handshake(const ServerScript& script, const ClientSetup& setup,
                                         std::optional<std::size_t> handler_limit = std::nullopt,
                                         const crypto::X25519KeyPair* reality_key = nullptr) {
  // Allocated before any hook or coroutine captures a reference, since those references are still
  // used when the io_context is torn down, including after this function has returned.
  auto result = std::make_unique<RunResult>();
  RunResult& out = *result;
  ShadeTlsHooks& hooks = out.hooks;
  // Secrets are filed by label alone, so a label logged twice keeps its last value. The bytes are
  // copied because the span belongs to the caller of the hook.
  hooks.key_log = [&](std::string_view label, ByteSpan, ByteSpan secret) {
    out.key_log[std::string(label)] = Bytes(secret.begin(), secret.end());
  };
  // The bytes are judged inside the callback, while the span can still be read. An empty span
  // counts as zeroed, because all_of is true for an empty range.
  hooks.secret_released = [&](std::string_view name, ByteSpan wiped) {
    out.released.emplace_back(std::string(name),
                              std::all_of(wiped.begin(), wiped.end(), [](std::uint8_t b) { return b == 0; }));
  };
  {
    asio::io_context& io = *out.io;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The acceptor
    // and sockets live in this inner scope because they must be gone before the io_context is
    // reset below.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    // Connecting before accepting works on a single thread: the listening socket's backlog
    // completes the TCP connection, and accept then picks it up.
    client.connect(acceptor.local_endpoint());
    tcp::socket server_sock = acceptor.accept();
    auto server = std::make_shared<ScriptedServer>(script, out.server, reality_key);
    // The captured shared_ptr keeps the scripted server alive for as long as the coroutine exists,
    // even if the run is cut off while the server is suspended.
    asio::co_spawn(io, [server, s = std::move(server_sock)]() mutable { return server->serve(std::move(s)); },
                   asio::detached);
    ShadeTlsConnectParams params(std::move(client));
    params.server_name = "test.local";
    params.verify_certificate = setup.verify;
    params.trusted_certificates = setup.trusted;
    params.reality = setup.reality;
    params.reality_public_key = setup.reality_key;
    params.profile = setup.profile;
    params.exporter_label = setup.exporter_label;
    params.exporter_context = setup.exporter_context;
    // Only a pointer is passed, so the hooks must outlive the handshake frame. They do, because
    // they are part of the result and the frame is destroyed either on completion or by the reset
    // below.
    params.hooks = &hooks;
    asio::co_spawn(
        io,
        [&out, p = std::move(params)]() mutable -> asio::awaitable<void> {
          // Storing the result is the sole sign that the handshake ended, in success or in error.
          // If the coroutine is dropped during this await, client stays empty, and both the reset
          // below and the abandonment tests rely on that.
          auto r = co_await shade_tls_connect(std::move(p));
          out.client.emplace(std::move(r));
        },
        asio::detached);
    // The count covers handlers of both sides, since client and server share the io_context. A
    // limit of 0 runs nothing, so both coroutines are dropped before their first step.
    if (handler_limit) {
      for (std::size_t i = 0; i < *handler_limit && !io.stopped(); ++i) {
        // A return of 0 means no handler became ready within 300 ms, so both sides are idle.
        // Leaving here keeps a stalled exchange from using up the whole limit in waits.
        if (io.run_one_for(std::chrono::milliseconds(300)) == 0) break;
      }
    } else {
      // Returns as soon as no work is left. The 20 seconds are just an upper bound, so a handshake
      // that hangs shows up as an empty client and not as a test that never ends.
      io.run_for(std::chrono::seconds(20));
    }
  }
  // An unfinished handshake is abandoned: its frame goes with the io_context.
  if (!out.client) out.io.reset();
  return result;
}

// Derives the 32 bytes again from the exporter master secret the server computed for itself, with
// the hash of the negotiated suite. A match with the client's value shows that both sides hold the
// same exporter master.
Bytes exporter_of(const RunResult& r, const ClientSetup& setup) {
  auto v = tls_export_keying_material(r.server.sha384, r.server.exporter_master,
                                      ByteSpan(*setup.exporter_label), ByteSpan(*setup.exporter_context), 32);
  return Bytes(v->span().begin(), v->span().end());
}

TEST(ShadeTlsConnect, CompletesForEverySuiteAndMatchesServerSecrets) {
  // The three TLS 1.3 suites differ in AEAD and hash: 0x1302 runs the key schedule on SHA-384, the
  // other two on SHA-256, so both hash lengths are exercised.
  for (std::uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    ServerScript script;
    script.suite = suite;
    script.ccs_before_server_hello = true;  // skipped by the record reader
    ClientSetup setup;
    auto rp = run_handshake(script, setup);
    RunResult& r = *rp;
    ASSERT_TRUE(r.client && r.client->ok()) << r.error();
    const TlsHandshakeOutcome& o = **r.client;
    EXPECT_EQ(o.cipher_suite, suite);
    EXPECT_TRUE(r.server.client_finished_ok) << suite;
    // The maps must agree in labels as well as values. Two empty maps would be equal too, which
    // the size check after this rules out.
    EXPECT_EQ(r.key_log, r.server.secrets) << suite;
    EXPECT_EQ(r.key_log.size(), 5u);
    ASSERT_TRUE(o.exporter.has_value());
    EXPECT_EQ(Bytes(o.exporter->span().begin(), o.exporter->span().end()), exporter_of(r, setup));
    EXPECT_EQ(o.ja3, ja3_text(fingerprint_profile(HelloProfile::GreasedHybrid)));
    EXPECT_EQ(Bytes(o.client_random.begin(), o.client_random.end()), r.server.hellos[0].random);
    EXPECT_EQ(Bytes(o.client_x25519_public.begin(), o.client_x25519_public.end()), r.server.hellos[0].x25519);
    EXPECT_EQ(o.server_session_id, r.server.hellos[0].session_id);  // echoed
    // Recomputing the public key from the returned secret shows that the two belong together, and
    // that the secret handed to the caller was not wiped along with the handshake's own copies.
    auto pub = crypto::x25519_public_key(o.client_x25519_secret.span());
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, o.client_x25519_public);
    // Every secret the handshake held was overwritten before release.
    EXPECT_FALSE(r.released.empty());
    // This loop passes on an empty list, which is why the list is first required to hold
    // something.
    for (const auto& [name, zero] : r.released) EXPECT_TRUE(zero) << name;
  }
}

// Clearing the label is enough to turn the export off. The context is still set here and must not
// trigger one by itself.
TEST(ShadeTlsConnect, NoExporterWithoutLabel) {
  ClientSetup setup;
  setup.exporter_label.reset();
  auto rp = run_handshake(ServerScript{}, setup);
  RunResult& r = *rp;
  ASSERT_TRUE(r.client && r.client->ok()) << r.error();
  EXPECT_FALSE((*r.client)->exporter.has_value());
}

TEST(ShadeTlsConnect, HelloRetryRequestInItsOwnForm) {
  ServerScript script;
  script.retries = 1;
  // The whole extension body, a two-byte length of 3 followed by three bytes. The client has to
  // send it back unchanged, length included.
  script.retry_cookie = Bytes{0x00, 0x03, 0xC0, 0x0C, 0x1E};
  script.suite = 0x1302;
  auto rp = run_handshake(script, ClientSetup{});
  RunResult& r = *rp;
  ASSERT_TRUE(r.client && r.client->ok()) << r.error();
  EXPECT_TRUE(r.server.client_finished_ok);
  EXPECT_EQ(r.key_log, r.server.secrets);  // transcript CH1 | HRR | CH2 | SH, verbatim
  ASSERT_EQ(r.server.hellos.size(), 2u);
  const SeenClientHello& ch1 = r.server.hellos[0];
  const SeenClientHello& ch2 = r.server.hellos[1];
  EXPECT_EQ(ch1.random, ch2.random);
  EXPECT_EQ(ch1.session_id, ch2.session_id);
  // The second hello carries a fresh X25519 key, while random and session id stay those of the
  // first. Reusing the first key or renewing the random would each fail here.
  EXPECT_NE(ch1.x25519, ch2.x25519);
  EXPECT_FALSE(ch1.cookie.has_value());
  EXPECT_EQ(ch2.cookie, script.retry_cookie);
  auto ks = std::find(ch2.extension_types.begin(), ch2.extension_types.end(), kExtKeyShare);
  // Rules out key_share as the very first extension, so that stepping one back is valid. The
  // cookie must stand directly in front of it.
  ASSERT_NE(ks, ch2.extension_types.begin());
  EXPECT_EQ(*(ks - 1), kExtCookie);
  const TlsHandshakeOutcome& o = **r.client;
  // After a retry the caller gets the key pair of the second hello, the one the server actually
  // used for the shared secret.
  EXPECT_EQ(Bytes(o.client_x25519_public.begin(), o.client_x25519_public.end()), ch2.x25519);
  std::set<std::string> names;
  for (const auto& [name, zero] : r.released) {
    names.insert(name);
    EXPECT_TRUE(zero) << name;
  }
  // The first hello's X25519 key is no longer needed once the retry has replaced it, yet it must
  // be released like the others, as must the hybrid share's X25519 key.
  EXPECT_TRUE(names.count("x25519 first") && names.count("x25519 retry") && names.count("x25519 hybrid"));
}

// One retry is allowed. The second has to end the handshake with an error, or a server could keep
// the client sending hellos without end.
TEST(ShadeTlsConnect, SecondHelloRetryRequestRefused) {
  ServerScript script;
  script.retries = 2;
  auto rp = run_handshake(script, ClientSetup{});
  RunResult& r = *rp;
  EXPECT_EQ(r.error(), "ServerHello parse: second HelloRetryRequest not allowed");
}

// One encrypted record per scripted list of messages (index into the server's
// message list: EE, [Certificate], Finished).
std::vector<FlightRecord> one_record(const std::vector<Bytes>& messages) {
  // Builds a TLS 1.3 inner plaintext: the messages back to back, then one content type byte, then
  // optional zeros. The reader finds the type by skipping zeros from the end, so the order of
  // these steps matters.
  Bytes inner;
  for (const Bytes& m : messages) inner.insert(inner.end(), m.begin(), m.end());
  inner.push_back(kContentHandshake);
  inner.insert(inner.end(), 3, 0x00);  // padding
  return {{inner}};
}

// One row of the flight table. The error text is compared in full, so a change of wording in the
// client shows up here too.
struct FlightCase {
  const char* name;
  std::function<void(ServerScript&)> script;
  bool verify;
  const char* error;  // nullptr: success
};

// Each row changes one thing in an otherwise valid encrypted flight. Together they pin down that
// messages may share a record but may not span two, and that what follows Finished in its record
// is not parsed.
TEST(ShadeTlsConnect, EncryptedFlightTable) {
  // Read as a Certificate body, the first byte claims a 255-byte context while one byte remains,
  // so parsing must fail. Without the certificate check the same bytes merely enter the transcript
  // hash and the handshake succeeds.
  const Bytes garbage_cert_body = {0xFF, 0xFF};
  const FlightCase cases[] = {
      {"all in one padded record", [](ServerScript& s) { s.flight = one_record; }, false, nullptr},
      {"stray bytes after Finished in its record are ignored",
       [](ServerScript& s) {
         // The two stray bytes are shorter than the four-byte message header and would be an error
         // if read. Success shows that the client stops at Finished and does not split the whole
         // record up front.
         s.flight = [](const std::vector<Bytes>& m) {
           Bytes inner;
           for (const Bytes& x : m) inner.insert(inner.end(), x.begin(), x.end());
           inner.insert(inner.end(), {0x02, 0x28});  // no whole message header
           inner.push_back(kContentHandshake);
           return std::vector<FlightRecord>{{inner}};
         };
       },
       false, nullptr},
      {"type-only record and CCS are skipped",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>& m) {
           // The first record decrypts to a lone type byte and so holds no message. The second is
           // sent unencrypted. Neither may disturb the messages that follow, each in a record of
           // its own.
           std::vector<FlightRecord> out{{Bytes{kContentHandshake}},
                                         FlightRecord::wire(plain_record(kContentChangeCipherSpec, Bytes{0x01}))};
           for (const Bytes& x : m) {
             Bytes inner = x;
             inner.push_back(kContentHandshake);
             out.push_back({inner});
           }
           return out;
         };
       },
       false, nullptr},
      {"all-zero plaintext",
       [](ServerScript& s) { s.flight = [](const std::vector<Bytes>&) { return std::vector<FlightRecord>{{Bytes(5, 0)}}; }; },
       false, "ServerHello parse: empty inner plaintext"},
      {"encrypted alert",
       [](ServerScript& s) {
         // The last byte, 0x15, is the alert type, but the client strips it and reads the rest as
         // handshake data. Two bytes cannot hold a four-byte header, hence the truncation error
         // and not an alert.
         s.flight = [](const std::vector<Bytes>&) { return std::vector<FlightRecord>{{Bytes{0x02, 0x28, 0x15}}}; };
       },
       false, "ServerHello parse: truncated HS message header in encrypted record"},
      {"message split across records",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>& m) {
           // Cuts inside the header of the first message: three of its four bytes go into the
           // first record. Records are not joined, so the error comes before the second one
           // matters.
           Bytes a(m[0].begin(), m[0].begin() + 3);
           a.push_back(kContentHandshake);
           Bytes b(m[0].begin() + 3, m[0].end());
           b.push_back(kContentHandshake);
           return std::vector<FlightRecord>{{a}, {b}};
         };
       },
       false, "ServerHello parse: truncated HS message header in encrypted record"},
      {"body split across records",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>& m) {
           // Here the header is whole but the body lacks its last byte, so the announced length
           // exceeds what the record holds. That gives a different error from a cut inside the
           // header.
           Bytes a(m[0].begin(), m[0].end() - 1);
           a.push_back(kContentHandshake);
           return std::vector<FlightRecord>{{a}};
         };
       },
       false, "ServerHello parse: HS message length overflows record payload"},
      {"plain handshake record in the flight",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>& m) {
           return std::vector<FlightRecord>{FlightRecord::wire(plain_record(kContentHandshake, m[0]))};
         };
       },
       false, "ServerHello parse: expected app_data for encrypted HS, got 22"},
      {"alert record in the flight",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>&) {
           // Sent as an unencrypted record, the same two bytes that fail as an encrypted alert are
           // decoded as level 2, description 40.
           return std::vector<FlightRecord>{FlightRecord::wire(plain_record(kContentAlert, Bytes{0x02, 0x28}))};
         };
       },
       false, "TLS alert 2/40"},
      {"bad tag",
       [](ServerScript& s) {
         s.flight = [](const std::vector<Bytes>& m) {
           Bytes inner = m[0];
           inner.push_back(kContentHandshake);
           return std::vector<FlightRecord>{FlightRecord(inner, true)};
         };
       },
       false, "AEAD decrypt failed"},
      {"Finished one byte off", [](ServerScript& s) { s.mutate_finished = [](Bytes& v) { v[5] ^= 0x80; }; }, false,
       "server Finished MAC invalid"},
      {"Finished too short", [](ServerScript& s) { s.mutate_finished = [](Bytes& v) { v.pop_back(); }; }, false,
       "server Finished MAC invalid"},
      {"garbage Certificate is only hashed without the check",
       [&](ServerScript& s) { s.certificate_body = garbage_cert_body; }, false, nullptr},
      {"Finished before any Certificate with the check", [](ServerScript&) {}, true,
       "certificate verification failed: missing Certificate message in TLS handshake"},
      {"empty certificate list with the check",
       [](ServerScript& s) { s.certificate_body = Bytes{0x00, 0x00, 0x00, 0x00}; }, true,
       "certificate verification failed: server sent empty certificate chain"},
      {"malformed Certificate with the check", [&](ServerScript& s) { s.certificate_body = garbage_cert_body; },
       true, "ServerHello parse: Certificate handshake truncated (context/list length)"},
  };
  for (const FlightCase& c : cases) {
    ServerScript script;
    // The lambdas that use garbage_cert_body capture it by reference, so the script has to be
    // applied and run while this test's locals exist.
    c.script(script);
    ClientSetup setup;
    setup.verify = c.verify;
    auto rp = run_handshake(script, setup);
    RunResult& r = *rp;
    // Required even for the failing rows: an error must be reported as a result, not left as a
    // handshake that hangs until the time limit.
    ASSERT_TRUE(r.client.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_FALSE(r.server.client_finished_read) << c.name;  // nothing sent after a failure
    } else {
      EXPECT_TRUE(r.client->ok()) << c.name << ": " << r.error();
      EXPECT_TRUE(r.server.client_finished_ok) << c.name;
    }
    // Runs for both outcomes, so the error paths must wipe their secrets just as the successful
    // path does.
    for (const auto& [name, zero] : r.released) EXPECT_TRUE(zero) << c.name << " " << name;
  }
}

// With the check on, the chain must verify and the CertificateVerify after it
// must be the leaf's signature over the transcript.
TEST(ShadeTlsConnect, CertificateCheckCoversCertificateVerify) {
  const Bytes chain = certificate_message_body({read_fixture("leaf.der")});
  const std::pair<Cv, const char*> cases[] = {
      {Cv::Valid, nullptr},
      {Cv::BadSignature, "certificate verification failed: "},
      {Cv::None, "certificate verification failed: missing CertificateVerify message in TLS handshake"},
      {Cv::BeforeCertificate, "certificate verification failed: missing CertificateVerify message in TLS handshake"},
      {Cv::Malformed, "certificate verification failed: malformed CertificateVerify message"},
  };
  // The rows with a missing, misplaced or malformed CertificateVerify use the same good chain as
  // the valid one, so a correct chain by itself must not be enough.
  for (const auto& [cv, error] : cases) {
    ServerScript script;
    script.certificate_body = chain;
    script.certificate_verify = cv;
    ClientSetup setup;
    setup.verify = true;
    setup.trusted = {read_fixture("ca.der")};
    auto rp = run_handshake(script, setup);
    RunResult& r = *rp;
    if (!error) {
      EXPECT_TRUE(r.client && r.client->ok()) << r.error();
      EXPECT_TRUE(r.server.client_finished_ok);
    } else {
      // rfind limited to position 0 tests for a prefix. The bad signature row names just the
      // common beginning, leaving the detail after it open.
      EXPECT_EQ(r.error().rfind(error, 0), 0u) << r.error();
      EXPECT_FALSE(r.server.client_finished_read);
    }
    // The chain is checked before the signature: another authority fails there.
    if (cv == Cv::Valid) {
      // Only the trust anchor changes; chain and signature are the ones accepted a moment ago. The
      // issuer error therefore comes from the chain check alone.
      setup.trusted = {read_fixture("other_ca.der")};
      auto other = run_handshake(script, setup);
      EXPECT_EQ(other->error(), "certificate verification failed: unable to get local issuer certificate");
    }
  }
}

TEST(ShadeTlsConnect, RealityModeSessionIdHandling) {
  // A 16-byte session_id cannot be normalised.
  {
    ServerScript script;
    script.session_id = Bytes(16, 0x44);
    ClientSetup setup;
    setup.reality = true;
    auto rp = run_handshake(script, setup);
    RunResult& r = *rp;
    // In reality mode the client replaces the received id with its own 32 zeros before hashing,
    // which works only when both have the same length. Sixteen bytes end the handshake at that
    // point.
    EXPECT_EQ(r.error(), "ServerHello parse: failed to normalize ServerHello session_id for transcript");
    EXPECT_EQ(r.server.hellos[0].session_id, Bytes(32, 0));  // reality sends 32 zero bytes
  }
  // A server that hashes the echoed zeros but sends another id: the
  // transcript matches (the client Finished goes out and is right), then the
  // signal check fails.
  {
    ServerScript script;
    script.session_id = Bytes(32, 0x44);
    script.reality_transcript = true;
    ClientSetup setup;
    setup.reality = true;
    // No key pair is given to the server, so the 0x44 bytes it sends carry no signal that could
    // match this key.
    setup.reality_key.fill(0x09);
    auto rp = run_handshake(script, setup);
    RunResult& r = *rp;
    EXPECT_EQ(r.error(), "REALITY signal HMAC verification failed");
    EXPECT_TRUE(r.server.client_finished_ok);
  }
}

TEST(ShadeTlsConnect, RealitySignalAccepted) {
  StaticKey server_static;
  // Both values run the same assertions, so the signal must hold with the first hello's key and
  // also with the key sent after a retry.
  for (int retries : {0, 1}) {
    ServerScript script;
    script.retries = retries;
    script.reality_transcript = true;
    ClientSetup setup;
    setup.reality = true;
    // The client holds just the public half of the static key. The server receives the full pair
    // and needs it to produce the signal.
    std::copy_n(server_static.pair.public_key.begin(), 32, setup.reality_key.begin());
    auto rp = run_handshake(script, setup, std::nullopt, &server_static.pair);
    RunResult& r = *rp;
    ASSERT_TRUE(r.client && r.client->ok()) << r.error();
    EXPECT_TRUE(r.server.client_finished_ok);
    EXPECT_EQ(r.key_log, r.server.secrets);
    const Bytes& sid = (*r.client)->server_session_id;
    ASSERT_EQ(sid.size(), 32u);
    EXPECT_EQ(Bytes(sid.begin() + 16, sid.end()), Bytes(16, 0x5C));  // as received, signal in front
    // The front half must not be the zeros the client sent, which shows that the caller receives
    // the id from the wire and not the normalised copy used for the transcript.
    EXPECT_NE(Bytes(sid.begin(), sid.begin() + 16), Bytes(16, 0));
    // The signal is checked with the key in force (after a retry, the new one).
    EXPECT_EQ(Bytes((*r.client)->client_x25519_public.begin(), (*r.client)->client_x25519_public.end()),
              r.server.hellos.back().x25519);

    // Another static key: the client Finished goes out, then the check fails.
    StaticKey impostor;
    // The setup still pins server_static's public key while the server now works with another
    // pair. The transcript does not depend on that key, so the failure can only surface after
    // Finished.
    auto bad = run_handshake(script, setup, std::nullopt, &impostor.pair);
    EXPECT_EQ(bad->error(), "REALITY signal HMAC verification failed");
    EXPECT_TRUE(bad->server.client_finished_ok);
  }
}

TEST(ShadeTlsConnect, StandardModeSendsRandomSessionIdAndAcceptsAnyEcho) {
  ServerScript script;
  script.session_id = Bytes(32, 0x77);
  auto rp = run_handshake(script, ClientSetup{});
  RunResult& r = *rp;
  ASSERT_TRUE(r.client && r.client->ok()) << r.error();
  // Standard mode must not send the 32 zeros of reality mode. The returned id differs from the
  // sent one, and the client accepts it and reports it as received.
  EXPECT_NE(r.server.hellos[0].session_id, Bytes(32, 0));
  EXPECT_EQ((*r.client)->server_session_id, Bytes(32, 0x77));
}

// Abandons the handshake after every possible number of handlers, so it is
// dropped at each of its suspension points in turn (and at the points of the
// server). Whatever secrets exist at that moment must have been overwritten,
// and the ones the protocol lists must be among them.
TEST(ShadeTlsConnect, AbandonedAtEverySuspensionPointZeroesSecrets) {
  ServerScript after_retry;
  after_retry.retries = 1;
  // Holds each distinct set of secret names seen at release. Different limits that stop in the
  // same state collapse into one entry, so the checks below ask whether a state was ever reached,
  // not at which limit.
  std::set<std::set<std::string>> states;
  for (const ServerScript& base_script : {ServerScript{}, after_retry}) {
    // An unlimited run first shows that the script can succeed. Otherwise early failures could
    // pass for abandoned handshakes in the loop below.
    auto fullp = run_handshake(base_script, ClientSetup{});
    RunResult& full = *fullp;
    ASSERT_TRUE(full.client && full.client->ok()) << full.error();
    for (std::size_t limit = 0; limit < 200; ++limit) {
      auto rp = run_handshake(base_script, ClientSetup{}, limit);
      RunResult& r = *rp;
      std::set<std::string> names;
      for (const auto& [name, zero] : r.released) {
        EXPECT_TRUE(zero) << name << " at " << limit;
        names.insert(name);
      }
      states.insert(names);
      // Once the limit suffices for a full handshake, higher ones would only repeat it. The set of
      // that last run has been recorded as well.
      if (r.client.has_value()) break;  // ran to the end
    }
  }
  // Waiting for the ServerHello / writing a ClientHello: the X25519 keys.
  EXPECT_TRUE(states.count({"x25519 first", "x25519 hybrid"}));
  // count matches a whole set, not a subset. This state therefore needs a run that was dropped
  // with exactly these keys and nothing derived from a ServerHello.
  EXPECT_TRUE(states.count({"x25519 first", "x25519 retry", "x25519 hybrid"}));
  // Reading the encrypted flight: the handshake read protection is installed.
  bool flight = false, finished_write = false;
  for (const auto& s : states) {
    // A missing master secret separates this state from later ones: the read keys are installed,
    // but the server's Finished has not yet led on to the application secrets.
    if (s.count("handshake read key") && s.count("handshake read iv") && s.count("server handshake traffic") &&
        !s.count("master secret"))
      flight = true;
    if (s.count("handshake write key") && s.count("handshake write iv") && s.count("exporter master"))
      finished_write = true;
  }
  EXPECT_TRUE(flight);
  EXPECT_TRUE(finished_write);
}

TEST(ShadeTlsConnect, SilentServerAbandonedWhileReading) {
  // Each row lists every secret that exists at its stall point. In the last row the read keys are
  // present while write keys and master secret are absent, because those come later in the
  // handshake.
  const std::pair<Stall, std::set<std::string>> cases[] = {
      {Stall::BeforeServerHello, {"x25519 first", "x25519 hybrid"}},
      {Stall::AfterRetry, {"x25519 first", "x25519 retry", "x25519 hybrid"}},
      {Stall::AfterServerHello,
       {"x25519 first", "x25519 hybrid", "shared secret", "early secret", "derived early", "handshake secret",
        "client handshake traffic", "server handshake traffic", "handshake read key", "handshake read iv"}},
  };
  for (const auto& [stall, expected] : cases) {
    ServerScript script;
    script.stall = stall;
    // The stall after a retry can be reached only if the script sends one.
    if (stall == Stall::AfterRetry) script.retries = 1;
    // Enough handlers for the exchange; the client then waits on the socket.
    auto rp = run_handshake(script, ClientSetup{}, 100);
    RunResult& r = *rp;
    // Shows that the client was still waiting. Had it returned an error, the released names would
    // describe a finished handshake and not an abandoned one.
    EXPECT_FALSE(r.client.has_value());
    std::set<std::string> names;
    for (const auto& [name, zero] : r.released) {
      EXPECT_TRUE(zero) << name;
      names.insert(name);
    }
    // Equality works in both directions: a secret that is never released fails, and so does one
    // created earlier than expected.
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace velt::veil
