/*
 * Checks the handshake message parsers on byte strings built in memory, without sockets or
 * encryption. Small builders assemble valid messages, and the tests then cut or alter them so that
 * one particular check should fail. Errors are compared by their display text, which also fixes
 * the order of checks when an input breaks several rules. Three kinds of input are covered: the
 * plaintext ServerHello or retry request with the rewriting of its session id, the decrypted
 * content of a record, and the body of a Certificate message.
 */
#include "tls/shade_tls_messages.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tls_wire_builders.hpp"
#include "velt/base/bytes.hpp"

namespace velt::veil {
namespace {

using base::Bytes;
using base::ByteWriter;
using testing::certificate_message_body;
using testing::ext;


Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A key_share entry: group 0x001D (X25519), length 0x0020, then 32 equal bytes, 36 in total. The
// fill value lets a test tell which of two shares was taken.
Bytes x25519_share(std::uint8_t fill = 0xAB) {
  Bytes d = {0x00, 0x1D, 0x00, 0x20};
  d.insert(d.end(), 32, fill);
  return d;
}

const Bytes kVersions13 = {0x03, 0x04};

// The retry flag selects the HelloRetryRequest form, which TLS 1.3 sends with the ServerHello
// message type. The extensions are passed without their total length, which the builder adds.
Bytes hello_message(bool retry, const Bytes& session_id, std::uint16_t suite, const Bytes& extensions) {
  return testing::server_hello_message(retry, session_id, suite, extensions);
}

// With the default id the body is 118 bytes: 2 version, 32 random, 1 + 32 session id, 2 suite, 1
// compression, 2 extensions length and 46 of extensions. The cut positions in the tests are
// counted from this layout.
Bytes good_server_hello(const Bytes& sid = Bytes(32, 0x5A)) {
  return hello_message(false, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, x25519_share())}));
}

// Cuts a message to `body_len` bytes of body and fixes the 24-bit length.
Bytes truncate_body(Bytes msg, std::size_t body_len) {
  // Only the outer length is corrected. Length fields inside the body keep their old values, so
  // the parser gets past the message header and meets the cut at the field under test. The top
  // length byte is set to 0, so body_len must stay below 65536.
  msg.resize(4 + body_len);
  msg[1] = 0;
  msg[2] = static_cast<std::uint8_t>(body_len >> 8);
  msg[3] = static_cast<std::uint8_t>(body_len);
  return msg;
}

// One rejected record. The body member is the whole record payload, message header included, and
// type is the record's content type, not the handshake message type.
struct HelloCase {
  const char* name;
  std::uint8_t type;
  Bytes body;
  const char* display;
};

// Rows with several defects show which check comes first. With suite 0x00FF and a body of 69
// bytes, which ends right after the suite, the error names the suite and not the missing
// extensions length.
TEST(ShadeTlsMessages, ServerHelloChecksInOrder) {
  const Bytes sid(32, 0x5A);
  const Bytes good = good_server_hello();
  const Bytes full_share = x25519_share();
  // The extension around this share is built with a matching length, so the extension itself is
  // whole and only the key inside, at 31 bytes, is too short.
  const Bytes truncated_share(full_share.begin(), full_share.end() - 1);
  // Full body length. Cutting to L - 1 leaves the extensions length one larger than what follows,
  // the smallest possible overflow.
  const std::size_t L = good.size() - 4;
  const HelloCase cases[] = {
      {"alert two bytes", 21, {0x02, 0x28}, "TLS alert 2/40"},
      {"alert one byte", 21, {0x02}, "TLS alert 255/255"},
      {"application data", 23, good, "ServerHello parse: expected Handshake, got 23"},
      {"three bytes", 22, {0x02, 0x00, 0x00}, "ServerHello parse: handshake too short"},
      {"encrypted extensions", 22, {0x08, 0x00, 0x00, 0x00}, "ServerHello parse: expected ServerHello (2), got 8"},
      {"split over records", 22, Bytes(good.begin(), good.end() - 1), "ServerHello parse: ServerHello truncated"},
      {"body 33", 22, truncate_body(good, 33), "ServerHello parse: ServerHello body too short"},
      {"body 34", 22, truncate_body(good, 34), "ServerHello parse: no session_id"},
      {"sid overflow", 22, truncate_body(good, 35 + 31), "ServerHello parse: session_id overflow"},
      {"no suite", 22, truncate_body(good, 35 + 32 + 1), "ServerHello parse: no cipher suite"},
      {"suite 1304", 22, hello_message(false, sid, 0x1304, {}), "unsupported cipher suite 0x1304"},
      {"suite before ext length", 22, truncate_body(hello_message(false, sid, 0x00FF, {}), 35 + 32 + 2),
       "unsupported cipher suite 0x00FF"},
      {"no ext length", 22, truncate_body(good, 35 + 32 + 4), "ServerHello parse: no extensions length"},
      {"ext overflow", 22, truncate_body(good, L - 1), "ServerHello parse: extensions overflow"},
      {"ext data overflow", 22,
       hello_message(false, sid, 0x1301, Bytes{0x00, 0x2B, 0x00, 0x05, 0x03, 0x04}),
       "ServerHello parse: extension data overflow"},
      {"key_share short", 22,
       hello_message(false, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, {0x00, 0x1D, 0x00})})),
       "ServerHello parse: key_share too short"},
      {"hybrid selected", 22,
       hello_message(false, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, {0x11, 0xEC, 0x00, 0x00})})),
       "unsupported named group 0x11EC"},
      {"key 31 bytes", 22,
       hello_message(false, sid, 0x1301,
                     cat({ext(0x002B, kVersions13),
                          ext(0x0033, truncated_share)})),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"key length field 33", 22,
       hello_message(false, sid, 0x1301,
                     cat({ext(0x002B, kVersions13), ext(0x0033, cat({{0x00, 0x1D, 0x00, 0x21}, Bytes(33, 1)}))})),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"tls12 only", 22, hello_message(false, sid, 0x1301, cat({ext(0x002B, {0x03, 0x03}), ext(0x0033, x25519_share())})),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"no extensions", 22, hello_message(false, sid, 0x1301, {}),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"no key_share", 22, hello_message(false, sid, 0x1301, ext(0x002B, kVersions13)),
       "ServerHello parse: no key_share"},
      // Retry requests.
      {"retry suite", 22, hello_message(true, sid, 0x1304, {}),
       "ServerHello parse: HelloRetryRequest cipher 0x1304 not supported"},
      {"retry no session id", 22, truncate_body(hello_message(true, sid, 0x1301, {}), 34),
       "ServerHello parse: no session_id"},
      {"retry bare group", 22,
       hello_message(true, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, {0x00, 0x17})})),
       "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"},
      {"retry other group", 22,
       hello_message(true, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, {0x00, 0x17, 0x00, 0x00})})),
       "unsupported named group 0x0017"},
      {"retry key data", 22,
       hello_message(true, sid, 0x1301, cat({ext(0x002B, kVersions13), ext(0x0033, {0x00, 0x1D, 0x00, 0x01})})),
       "ServerHello parse: HelloRetryRequest key_share must have zero-length exchange"},
      {"retry no versions", 22, hello_message(true, sid, 0x1301, ext(0x0033, {0x00, 0x1D, 0x00, 0x00})),
       "ServerHello parse: HelloRetryRequest missing TLS 1.3 supported_versions"},
      {"retry no key_share", 22, hello_message(true, sid, 0x1301, ext(0x002B, kVersions13)),
       "ServerHello parse: HelloRetryRequest missing key_share"},
      {"retry ext data overflow", 22, hello_message(true, sid, 0x1301, Bytes{0x00, 0x2C, 0x00, 0x09, 0x01}),
       "ServerHello parse: extension data overflow"},
  };
  for (const HelloCase& c : cases) {
    auto r = parse_server_hello_record(c.type, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

// Collects what the parser tolerates: a three-byte session id, an unrelated empty extension, a
// spare byte after the version, a repeated key_share, and three final bytes too few for an
// extension header.
TEST(ShadeTlsMessages, ServerHelloAccepted) {
  const Bytes sid = {1, 2, 3};
  Bytes msg = hello_message(false, sid, 0x1302,
                            cat({ext(0x0000, {}), ext(0x002B, {0x03, 0x04, 0x99}), ext(0x0033, x25519_share(0x01)),
                                 ext(0x0033, x25519_share(0x02)), Bytes{0x00, 0x01, 0x00}}));
  Bytes record = cat({msg, Bytes{0x08, 0x00, 0x00, 0x00}});  // trailing bytes are ignored
  auto r = parse_server_hello_record(22, record);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->retry);
  // The returned message must end where its own length says. It goes into the transcript hash,
  // where the four extra bytes of the record would spoil every later secret.
  EXPECT_EQ(r->message, msg);
  EXPECT_EQ(r->session_id, sid);
  EXPECT_EQ(r->cipher_suite, 0x1302);
  std::array<std::uint8_t, 32> want{};
  want.fill(0x02);  // the later key_share wins
  EXPECT_EQ(r->server_public, want);
  EXPECT_FALSE(r->cookie.has_value());
}

TEST(ShadeTlsMessages, HelloRetryAccepted) {
  const Bytes cookie_data = {0x00, 0x02, 0xC0, 0x0C};
  // Two cookie extensions surround the version. As with key_share in a ServerHello, the later one
  // replaces the earlier, and its data is kept raw with the inner length.
  Bytes msg = hello_message(true, Bytes(32, 0), 0x1303,
                            cat({ext(0x002C, {0x01}), ext(0x002B, kVersions13), ext(0x002C, cookie_data),
                                 ext(0x0033, {0x00, 0x1D, 0x00, 0x00})}));
  auto r = parse_server_hello_record(22, msg);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->retry);
  EXPECT_EQ(r->cipher_suite, 0x1303);
  EXPECT_EQ(r->cookie, cookie_data);
  EXPECT_EQ(r->message, msg);

  Bytes empty_cookie = hello_message(true, {}, 0x1301,
                                     cat({ext(0x002B, kVersions13), ext(0x002C, {}), ext(0x0033, {0x00, 0x1D, 0x00, 0x00})}));
  auto e = parse_server_hello_record(22, empty_cookie);
  ASSERT_TRUE(e.ok());
  // An empty cookie extension is different from none at all: the optional is set and holds zero
  // bytes.
  EXPECT_EQ(e->cookie, Bytes{});
}

TEST(ShadeTlsMessages, NormalizeSessionId) {
  std::array<std::uint8_t, 32> zeros{};
  Bytes msg = good_server_hello(Bytes(32, 0x5A));
  Bytes expect = msg;
  // The id starts at offset 39, after the 4-byte header, 2 version bytes, 32 random bytes and the
  // length byte, and ends before 71. Everything outside that range must stay as it was.
  std::fill(expect.begin() + 39, expect.begin() + 71, 0);
  Bytes copy = msg;
  EXPECT_TRUE(normalize_server_hello_session_id(copy, zeros));
  EXPECT_EQ(copy, expect);

  // The body must reach the end of the id, 2 + 32 + 1 + 32 = 67 bytes, so 66 is refused. The id
  // must also be exactly 32 bytes long, as its length byte is not rewritten.
  const std::pair<const char*, Bytes> refused[] = {
      {"16-byte id", good_server_hello(Bytes(16, 0x5A))},
      {"three bytes", Bytes{0x02, 0x00, 0x00}},
      {"not a ServerHello", [&] { Bytes m = msg; m[0] = 0x08; return m; }()},
      {"length 66", truncate_body(msg, 66)},
      {"shorter than its length", Bytes(msg.begin(), msg.end() - 1)},
  };
  for (const auto& [name, m] : refused) {
    Bytes c = m;
    EXPECT_FALSE(normalize_server_hello_session_id(c, zeros)) << name;
    // A refusal must leave the message untouched, so the checks have to come before the first
    // write.
    EXPECT_EQ(c, m) << name;
  }
  // The shortest accepted body ends with the session id. This function does not ask for suite or
  // extensions.
  Bytes len67 = truncate_body(msg, 67);
  EXPECT_TRUE(normalize_server_hello_session_id(len67, zeros));
}

// Every message of one record's content, read one at a time.
base::Result<std::vector<HandshakeMessage>, ShadeTlsError> read_all_messages(const Bytes& plain) {
  // Removes the zero padding and the content type byte. What remains is read as handshake messages
  // whatever that type was.
  auto content = encrypted_handshake_content(plain);
  if (!content) return base::err(std::move(content).error());
  base::ByteReader r(*content);
  std::vector<HandshakeMessage> out;
  while (!r.empty()) {
    auto msg = read_encrypted_handshake_message(r);
    // The first error discards the messages already collected. A caller that wants the ones before
    // a broken tail has to read step by step, as the handshake client does with Finished.
    if (!msg) return base::err(std::move(msg).error());
    out.push_back(*msg);
  }
  return out;
}

TEST(ShadeTlsMessages, EncryptedRecordSplitting) {
  Bytes ee = {0x08, 0x00, 0x00, 0x02, 0x00, 0x00};
  Bytes fin = {0x14, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
  // Sixteen bytes: 6 and 7 for the messages, the type 0x16, and two zeros of padding. The zeros
  // inside the first message survive, because stripping stops at the type byte.
  const Bytes plain = cat({ee, fin, Bytes{0x16, 0x00, 0x00}});
  auto two = read_all_messages(plain);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].type, 0x08);
  // The message view includes the four header bytes, as the transcript hash needs them, while the
  // body view starts after them.
  EXPECT_EQ(Bytes((*two)[1].message.begin(), (*two)[1].message.end()), fin);
  EXPECT_EQ(Bytes((*two)[1].body.begin(), (*two)[1].body.end()), (Bytes{0xAA, 0xBB, 0xCC}));

  auto only_type = read_all_messages(Bytes{0x16});
  ASSERT_TRUE(only_type.ok());
  EXPECT_TRUE(only_type->empty());

  // A message is read before what follows it is looked at: a broken tail
  // does not hide the whole messages in front of it.
  {
    const Bytes inner = cat({fin, Bytes{0x02, 0x28}, Bytes{0x16}});
    auto content = encrypted_handshake_content(inner);
    ASSERT_TRUE(content.ok());
    base::ByteReader r(*content);
    auto first = read_encrypted_handshake_message(r);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->type, 0x14);
    // The two bytes of the tail are still unread, so the reader stopped exactly at the end of the
    // first message.
    EXPECT_EQ(r.remaining(), 2u);
  }

  // In the last row the type 0x16 is stripped first. The header then announces five body bytes,
  // but only one is left.
  const std::pair<Bytes, const char*> bad[] = {
      {Bytes{0x00, 0x00}, "ServerHello parse: empty inner plaintext"},
      {Bytes{}, "ServerHello parse: empty inner plaintext"},
      {Bytes{0x02, 0x28, 0x15}, "ServerHello parse: truncated HS message header in encrypted record"},
      {Bytes{0x0B, 0x00, 0x00, 0x05, 0x00, 0x16}, "ServerHello parse: HS message length overflows record payload"},
  };
  for (const auto& [plain, text] : bad) {
    auto r = read_all_messages(plain);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), text);
  }
}

// Gives each certificate two bytes of extensions, so the parser has to step over them to find the
// next entry.
Bytes certificate_body(const std::vector<Bytes>& ders, const Bytes& context = {}) {
  return certificate_message_body(ders, context, Bytes{0xEE, 0xEE});
}

TEST(ShadeTlsMessages, CertificateBody) {
  // Two entries and a non-empty context show that the context is skipped and that the certificates
  // come back in the order sent.
  auto ok = parse_certificate_body(certificate_body({Bytes{1, 2, 3}, Bytes{4}}, Bytes{9, 9}));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(*ok, (std::vector<Bytes>{{1, 2, 3}, {4}}));

  // Sets the list length (after a one-byte empty context) to `n`.
  auto with_list_len = [](Bytes b, std::uint32_t n) {
    // These offsets hold only when the context is empty, since a longer one would push the length
    // further back. The bytes after the shortened list stay in place, so the parser must stop at
    // the list's end and not at the body's.
    b[1] = static_cast<std::uint8_t>(n >> 16);
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
    return b;
  };
  const Bytes one = certificate_body({Bytes{1, 2, 3}});  // 00 | 00 00 0A | 00 00 03 01 02 03 | 00 02 EE EE
  // The single entry takes 3 + 3 + 2 + 2 = 10 bytes. A list of 2 cannot hold the entry length, 5
  // leaves two of three certificate bytes, 7 leaves one byte of the extensions length, and 9
  // leaves one of two extension bytes.
  const std::pair<Bytes, const char*> bad[] = {
      {Bytes{}, "ServerHello parse: Certificate handshake body is empty"},
      {Bytes{0x02, 0x00, 0x00, 0x00, 0x00}, "ServerHello parse: Certificate handshake truncated (context/list length)"},
      {Bytes(one.begin(), one.end() - 1), "ServerHello parse: Certificate list length overflow"},
      {Bytes{0x00, 0x00, 0x00, 0x00}, "certificate verification failed: server sent empty certificate chain"},
      {with_list_len(one, 2), "ServerHello parse: Certificate entry header truncated"},
      {with_list_len(one, 5), "ServerHello parse: Certificate entry length overflow"},
      {with_list_len(one, 7), "ServerHello parse: Certificate extensions length truncated"},
      {with_list_len(one, 9), "ServerHello parse: Certificate extensions overflow"},
  };
  for (const auto& [body, text] : bad) {
    auto r = parse_certificate_body(body);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace
}  // namespace velt::veil
