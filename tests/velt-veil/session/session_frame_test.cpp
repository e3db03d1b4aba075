/*
 * Tests the binary codec for session frames and the codecs for the payloads of the opening
 * handshake. A frame is a 32-byte little-endian header, a block of extension records padded to 4
 * bytes, and a payload. Decoder tests feed bytes written by hand, because the encoder refuses to
 * produce most of the malformed input they need. Encoder tests compare exact bytes, and a random
 * test sends valid frames through encode_frame and then decode_frame. The error tables also fix
 * the order of checks, since input with two faults must report the one that is checked first.
 */
#include "velt/veil/session_frame.hpp"

#include <random>

#include <gtest/gtest.h>

namespace velt::veil {
namespace {

using base::Bytes;
using base::ByteWriter;

// Tests set only the fields they care about through designated initializers, which C++ requires in
// declaration order, so reordering these members breaks the callers.
struct Header {
  std::uint8_t version = 1;
  std::uint8_t type = 1;
  std::uint64_t session_id = 0;
  std::uint32_t key_epoch = 0;
  // Length of the whole extension block, counting the 4-byte record headers and the padding: one
  // record with a 4-byte value needs 8.
  std::uint16_t ext_len = 0;
  std::uint16_t code = 0;
  std::uint32_t payload_len = 0;
};

// A raw 32-byte header, written field by field so that tests can declare
// anything, lies included.
Bytes raw_header(const Header& h) {
  // The order and width of these writes are the layout itself. The fields start at offsets 0, 1,
  // 2, 4, 12, 16, 24, 26 and 28, which is why encoder tests look for the extension length at byte
  // 24 and the payload length at byte 28.
  Bytes out;
  ByteWriter w(out);
  w.write_u8(h.version);
  w.write_u8(h.type);
  w.write_u16_le(0xBEEF);  // header_aux: ignored on receipt
  w.write_u64_le(h.session_id);
  w.write_u32_le(h.key_epoch);
  w.write_u64_le(0x1122334455667788);  // sequence_number: ignored on receipt
  w.write_u16_le(h.ext_len);
  w.write_u16_le(h.code);
  w.write_u32_le(h.payload_len);
  return out;
}

// Takes the first part by value and appends to that copy, so calls can be nested to build a frame
// from temporaries.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes type, length, value and padding. The length field counts the value alone, never the
// padding. The padding is chosen by the caller instead of being computed, so a test can leave it
// out or supply other bytes in its place.
Bytes ext_record(std::uint16_t type, const Bytes& value, std::size_t pad) {
  Bytes out;
  ByteWriter w(out);
  w.write_u16_le(type);
  w.write_u16_le(static_cast<std::uint16_t>(value.size()));
  w.write_bytes(value);
  w.write_zeros(pad);
  return out;
}

TEST(SessionFrameDecode, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Bytes input;
    std::string display;
    std::string debug;
  };
  // Two rows hold two faults to prove the order: version 2 with type 4 reports the type, and
  // extension length 6 with close code 7 reports the alignment. In "value past block" a 5-byte
  // value needs 4 + 5 = 9 bytes of an 8-byte block. The ninth byte is declared as payload, so the
  // total 32 + 8 + 1 = 41 matches the input and the fault is left for the extension parser to
  // find.
  const Case cases[] = {
      {"31 bytes", Bytes(31, 0), "frame too short: 31 bytes (minimum 32)", "FrameTooShort(31)"},
      {"empty", Bytes{}, "frame too short: 0 bytes (minimum 32)", "FrameTooShort(0)"},
      {"type before version", raw_header({.version = 2, .type = 4}), "unknown message type: 0x04",
       "UnknownMessageType(4)"},
      {"type 0xFF", raw_header({.type = 0xFF}), "unknown message type: 0xFF", "UnknownMessageType(255)"},
      {"version 2", raw_header({.version = 2, .type = 1}), "unsupported frame version: 2",
       "UnsupportedFrameVersion(2)"},
      {"misaligned before code", raw_header({.type = 18, .ext_len = 6, .code = 7}),
       "extension_length 6 is not 4-byte aligned", "MisalignedExtensionLength(6)"},
      {"close code 7", raw_header({.type = 18, .session_id = 1, .code = 7}), "unknown close code: 0x0007",
       "UnknownCloseCode(7)"},
      {"reject code 0", raw_header({.type = 3, .code = 0}), "unknown wire error code: 0x0000",
       "UnknownWireErrorCode(0)"},
      {"reject code 12", raw_header({.type = 3, .code = 12}), "unknown wire error code: 0x000C",
       "UnknownWireErrorCode(12)"},
      {"error frame code 0x1234", raw_header({.type = 19, .session_id = 5, .code = 0x1234}),
       "unknown wire error code: 0x1234", "UnknownWireErrorCode(4660)"},
      {"resume reject code 0", raw_header({.type = 34, .session_id = 5}), "unknown wire error code: 0x0000",
       "UnknownWireErrorCode(0)"},
      {"rekey reject code 0", raw_header({.type = 50, .session_id = 5}), "unknown wire error code: 0x0000",
       "UnknownWireErrorCode(0)"},
      {"40 bytes declaring 4", concat(raw_header({.payload_len = 4}), Bytes(8, 0)),
       "frame length mismatch: ext=0 payload=4 actual=40",
       "PayloadLengthMismatch { declared_extensions: 0, declared_payload: 4, actual_total: 40 }"},
      {"critical extension", concat(raw_header({.ext_len = 8}), ext_record(0x8001, {1, 2, 3, 4}, 0)),
       "unsupported critical extension: 0x8001", "UnsupportedCriticalExtension(32769)"},
      {"value past block", concat(raw_header({.ext_len = 8, .payload_len = 1}), ext_record(0x0002, {1, 2, 3, 4, 5}, 0)),
       "truncated extension value for type 0x0002", "TruncatedExtensionValue(2)"},
      {"second record past block",
       concat(raw_header({.ext_len = 12}), concat(ext_record(1, {9, 9, 9, 9}, 0), Bytes{0x05, 0x00, 0x01, 0x00})),
       "truncated extension value for type 0x0005", "TruncatedExtensionValue(5)"},
  };
  // TruncatedExtensionBlock and TruncatedExtensionPadding cannot be reached
  // once the block length is known to be 4-aligned: every record starts and
  // ends on a multiple of 4 inside the block. Their texts are checked below.
  for (const auto& c : cases) {
    auto r = decode_frame(c.input);
    // Stops before error() is read from a result that holds a frame. This ends the whole test, so
    // later rows do not run; the name in the message tells which row it was.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(r.error().debug(), c.debug) << c.name;
  }
}

// These inputs sit just beside the rejected ones above, so a check made too strict fails here.
TEST(SessionFrameDecode, EdgeCasesThatDecode) {
  // Close with code 0, Keepalive with any code.
  auto close = decode_frame(raw_header({.type = 18, .session_id = 3, .code = 0}));
  // Zero is a valid code for Close, although the reject and error frames in the table above refuse
  // it.
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->frame_type, FrameType::Close);
  auto keepalive = decode_frame(raw_header({.type = 17, .session_id = 3, .code = 500}));
  // The code of a Keepalive is not checked against any list; it is handed on as received.
  ASSERT_TRUE(keepalive.ok());
  EXPECT_EQ(keepalive->code, 500);

  // The decoder does not apply the session-id rule.
  auto server_hello = decode_frame(raw_header({.type = 2, .session_id = 99}));
  // A frame that decodes can therefore carry an id that does not suit its type. Code that relies
  // on the rule has to test the id itself after decoding.
  ASSERT_TRUE(server_hello.ok());
  EXPECT_EQ(server_hello->session_id, 99u);

  // Non-critical extension 0x0001 with the same bytes as the critical case.
  auto plain_ext = decode_frame(concat(raw_header({.ext_len = 8}), ext_record(0x0001, {1, 2, 3, 4}, 0)));
  // Only the top bit of the type differs from the rejected 0x8001. That bit marks an extension as
  // critical, and an unknown type without it is kept and returned to the caller.
  ASSERT_TRUE(plain_ext.ok());
  ASSERT_EQ(plain_ext->extensions.size(), 1u);
  EXPECT_EQ(plain_ext->extensions[0].value, (Bytes{1, 2, 3, 4}));

  // Block of 8 holding a 1-byte value: 5 bytes used, 3 alignment bytes (any value).
  auto one_byte = decode_frame(concat(raw_header({.ext_len = 8, .payload_len = 2}),
                                      concat(ext_record(0x0010, {0xAB}, 0), Bytes{0xEE, 0xEE, 0xEE, 0x55, 0x66})));
  // The record uses 4 + 1 = 5 bytes and is rounded up to 8. The three 0xEE bytes are skipped
  // without being compared to zero, and the payload starts right after them at 0x55.
  ASSERT_TRUE(one_byte.ok()) << one_byte.error().display();
  ASSERT_EQ(one_byte->extensions.size(), 1u);
  EXPECT_EQ(one_byte->extensions[0].ext_type, 0x0010);
  EXPECT_EQ(one_byte->extensions[0].value, (Bytes{0xAB}));
  EXPECT_EQ(one_byte->payload, (Bytes{0x55, 0x66}));

  // Records of every alignment in one block: 4 + (6 + 2 pad) + 0-length.
  Bytes block = concat(concat(ext_record(1, {1, 2, 3, 4}, 0), ext_record(2, {5, 6}, 2)), ext_record(3, {}, 0));
  auto several = decode_frame(concat(raw_header({.ext_len = 20}), block));
  // The three records take 8, 8 and 4 bytes, which gives the declared 20. The last one is a bare
  // record header, so a zero-length value must still yield an entry.
  ASSERT_TRUE(several.ok()) << several.error().display();
  ASSERT_EQ(several->extensions.size(), 3u);
  EXPECT_EQ(several->extensions[1].value, (Bytes{5, 6}));
  EXPECT_TRUE(several->extensions[2].value.empty());

  // Block of 12 holding a 5-byte value decodes.
  auto five = decode_frame(concat(raw_header({.ext_len = 12}), ext_record(0x0002, {1, 2, 3, 4, 5}, 3)));
  // The same 5-byte value failed in a block of 8. Here 4 + 5 = 9 is rounded up to 12, so the block
  // is large enough.
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->extensions[0].value.size(), 5u);

  // Header fields are read little-endian, the ignored ones kept.
  auto fields = decode_frame(raw_header({.type = 64, .session_id = 0x0102030405060708, .key_epoch = 0xA0B0C0D0}));
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->session_id, 0x0102030405060708u);
  EXPECT_EQ(fields->key_epoch, 0xA0B0C0D0u);
  EXPECT_EQ(fields->header_aux, 0xBEEF);
  EXPECT_EQ(fields->sequence_number, 0x1122334455667788u);
}

TEST(SessionFrameDecode, LengthsThatWrapIn32BitsAreRejected) {
  // 32 + 4 + 0xFFFFFFFC wraps to 32 in 32-bit arithmetic; a reader trusting
  // that sum would parse an extension block past the end of the input.
  auto r = decode_frame(raw_header({.ext_len = 4, .payload_len = 0xFFFFFFFC}));
  ASSERT_FALSE(r.ok());
  // The true sum is 4294967328, which differs from the actual 32 only if it is computed in more
  // than 32 bits. The error carries the declared lengths unchanged.
  EXPECT_EQ(r.error(), WireError::payload_length_mismatch(4, 0xFFFFFFFC, 32));
  EXPECT_EQ(r.error().display(), "frame length mismatch: ext=4 payload=4294967292 actual=32");

  // A second pair that wraps: 0xFFFC + 0xFFFF0004 is exactly 2^32, so a 32-bit total would again
  // be 32. The extension length is a multiple of 4, so the alignment check lets it through to the
  // length check.
  auto r2 = decode_frame(raw_header({.ext_len = 0xFFFC, .payload_len = 0xFFFF0004}));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), WireError::Kind::PayloadLengthMismatch);
}

// As with the decoder, some frames break two rules at once to show which check runs first: block
// size before version, and version before the session id rule.
TEST(SessionFrameEncode, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    SessionFrame frame;
    std::string display;
  };
  SessionFrame big_block;
  big_block.frame_type = FrameType::ClientHello;
  // Each value fits a 16-bit length on its own, but with two 4-byte record headers the block
  // reaches 70008 bytes, more than the 16-bit extension length can hold. Both sizes are multiples
  // of 4, so padding adds nothing.
  big_block.extensions = {{1, Bytes(40000, 1)}, {2, Bytes(30000, 2)}};  // 40004 + 30004
  big_block.version = 9;  // the block check comes first

  // The id rule works in both directions: ClientHello must have id 0, while Keepalive on the next
  // line must not.
  SessionFrame client_hello_with_id{.frame_type = FrameType::ClientHello, .session_id = 5};
  SessionFrame keepalive_zero{.frame_type = FrameType::Keepalive, .session_id = 0};
  // Zero is the right id for this type, so the frame passes the id rule and is refused for its
  // code, the first value above the valid range of 1 to 11.
  SessionFrame reject_zero_id_ok{.frame_type = FrameType::HandshakeReject, .code = 12};
  SessionFrame close_code{.frame_type = FrameType::Close, .session_id = 1, .code = 7};
  SessionFrame bad_version{.version = 2, .frame_type = FrameType::Keepalive, .session_id = 0};
  // The enum type does not stop a cast from producing an undefined value, so the encoder has to
  // check the type as well.
  SessionFrame unknown_type{.frame_type = static_cast<FrameType>(4)};

  const Case cases[] = {
      {"block too large", big_block, "extension block too large: 70008 bytes"},
      {"version before session rule", bad_version, "unsupported frame version: 2"},
      {"ClientHello with session id", client_hello_with_id,
       "invalid session identifier for message type: ClientHello"},
      {"Keepalive without session id", keepalive_zero, "invalid session identifier for message type: Keepalive"},
      {"reject code 12", reject_zero_id_ok, "unknown wire error code: 0x000C"},
      {"close code 7", close_code, "unknown close code: 0x0007"},
      {"type outside the vocabulary", unknown_type, "unknown message type: 0x04"},
  };
  for (const auto& c : cases) {
    auto r = encode_frame(c.frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  // The debug text names only the message type; the offending session id is not part of the error.
  EXPECT_EQ(encode_frame(client_hello_with_id).error().debug(), "InvalidSessionRule(ClientHello)");
}

TEST(SessionFrameEncode, ClientHelloFrameLayout) {
  ClientHelloPayload hello{
      .version_min = 1,
      .version_max = 3,
      .capability_digest = 0x0102030405060708,
      .config_generation = 42,
      .handshake_contribution = Bytes(32, 0x5A),
  };
  auto payload = encode_client_hello(hello);
  ASSERT_TRUE(payload.ok());
  // The size adds up as 2 + 2 for the versions, 8 + 8 for digest and generation, 2 for the
  // contribution length, 32 for the contribution and 1 for the presence flag of the auth offer.
  ASSERT_EQ(payload->size(), 55u);
  const Bytes expected_prefix = {0x01, 0x00, 0x03, 0x00,                          // versions
                                 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // digest LE
                                 42,   0,    0,    0,    0,    0,    0,    0,     // generation LE
                                 32,   0x00};                                     // L1
  // Compares only the 22 bytes before the contribution. The size was asserted above, so the
  // comparison cannot run past the payload.
  EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), payload->begin()));
  EXPECT_EQ(payload->back(), 0x00);  // client_auth_offer absent

  SessionFrame frame{.frame_type = FrameType::ClientHello, .payload = *payload};
  auto wire = encode_frame(frame);
  ASSERT_TRUE(wire.ok());
  // The 32-byte header plus 55 bytes of payload. The frame never sets payload_len, so the encoder
  // must derive it.
  ASSERT_EQ(wire->size(), 87u);
  const Bytes header(wire->begin(), wire->begin() + 32);
  // Starts from zeros and sets the three bytes that differ: version, type, and the low byte of the
  // payload length. An unexpected value in any other header byte fails the comparison.
  Bytes expected_header(32, 0);
  expected_header[0] = 1;
  expected_header[1] = 1;
  expected_header[28] = 55;
  EXPECT_EQ(header, expected_header);
}

// The three value sizes need different padding: 1 byte takes 3 zeros, while 0 and 4 bytes take
// none. That makes records of 8, 4 and 8 bytes, written in the order given.
TEST(SessionFrameEncode, ExtensionsArePaddedWithZeros) {
  SessionFrame frame{.frame_type = FrameType::Data, .session_id = 7,
                     .extensions = {{0x0001, {0xAA}}, {0x0102, {}}, {0x0003, {1, 2, 3, 4}}},
                     .payload = {9, 8}};
  auto wire = encode_frame(frame);
  ASSERT_TRUE(wire.ok());
  // Cuts out what lies between the 32-byte header and the 2-byte payload.
  const Bytes block(wire->begin() + 32, wire->end() - 2);
  EXPECT_EQ(block, (Bytes{0x01, 0x00, 0x01, 0x00, 0xAA, 0, 0, 0,  //
                          0x02, 0x01, 0x00, 0x00,                 //
                          0x03, 0x00, 0x04, 0x00, 1, 2, 3, 4}));
  // Only the low byte of each length is checked. The block length includes padding, while the
  // length inside the first record stays 1.
  EXPECT_EQ((*wire)[24], 20);  // extension_length
  EXPECT_EQ((*wire)[28], 2);   // payload_len
}

TEST(SessionFrameCodec, EmptyFrameIsTheHeaderAndRoundTrips) {
  SessionFrame frame{.frame_type = FrameType::Keepalive, .session_id = 11, .key_epoch = 3, .code = 9};
  auto wire = encode_frame(frame);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->size(), 32u);
  auto back = decode_frame(*wire);
  ASSERT_TRUE(back.ok());
  // The whole frames can be compared because both derived lengths are zero here. With extensions
  // or a payload, the decoded frame would carry lengths that the original lacks.
  EXPECT_EQ(*back, frame);
}

// The generator has a fixed seed, so a failing case number names the same frame on each run. The
// frame is built to obey every rule of both codecs, so any error is a failure.
TEST(SessionFrameCodec, RandomValidFramesRoundTrip) {
  // Holds all 14 types counted by the vocabulary test below. A type added to the protocol is not
  // covered until it is listed here too.
  static constexpr FrameType kTypes[] = {
      FrameType::ClientHello,  FrameType::ServerHello,  FrameType::HandshakeReject, FrameType::SessionReady,
      FrameType::Keepalive,    FrameType::Close,        FrameType::Error,           FrameType::ResumeRequest,
      FrameType::ResumeAccept, FrameType::ResumeReject, FrameType::RekeyRequest,    FrameType::RekeyAck,
      FrameType::RekeyReject,  FrameType::Data,
  };
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    SessionFrame f;
    f.frame_type = kTypes[rng() % std::size(kTypes)];
    const bool zero_id = f.frame_type == FrameType::ClientHello || f.frame_type == FrameType::ServerHello ||
                         f.frame_type == FrameType::HandshakeReject;
    // Setting the lowest bit guarantees a non-zero id for the types that need one.
    f.session_id = zero_id ? 0 : (rng() | 1);
    f.header_aux = static_cast<std::uint16_t>(rng());
    f.key_epoch = static_cast<std::uint32_t>(rng());
    f.sequence_number = rng();
    // The codes stay within what both sides accept: 1 to 11 for reject and error frames, 0 to 6
    // for Close, and any 16-bit value for the rest.
    switch (f.frame_type) {
      case FrameType::HandshakeReject: case FrameType::Error: case FrameType::ResumeReject:
      case FrameType::RekeyReject:
        f.code = static_cast<std::uint16_t>(1 + rng() % 11);
        break;
      case FrameType::Close: f.code = static_cast<std::uint16_t>(rng() % 7); break;
      default: f.code = static_cast<std::uint16_t>(rng());
    }
    const int n_ext = static_cast<int>(rng() % 4);
    for (int k = 0; k < n_ext; ++k) {
      // Lengths from 0 to 12 cover every remainder modulo 4, and so every amount of padding.
      Bytes v(rng() % 13);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
      // The mask clears the critical bit, since the decoder would refuse such an extension and the
      // round trip would fail.
      f.extensions.push_back({static_cast<std::uint16_t>(rng() & 0x7FFF), std::move(v)});
    }
    f.payload.resize(rng() % 64);
    for (auto& b : f.payload) b = static_cast<std::uint8_t>(rng());

    auto wire = encode_frame(f);
    ASSERT_TRUE(wire.ok()) << wire.error().display();
    auto back = decode_frame(*wire);
    ASSERT_TRUE(back.ok()) << back.error().display();
    // The encoder leaves its input unchanged, so the two derived lengths are filled in before
    // comparing. The extension length is whatever remains of the wire size after the header and
    // payload, padding included.
    SessionFrame expected = f;
    expected.extension_length = static_cast<std::uint16_t>(wire->size() - 32 - f.payload.size());
    expected.payload_len = static_cast<std::uint32_t>(f.payload.size());
    ASSERT_EQ(*back, expected) << "case " << i;
  }
}

TEST(ClientHelloPayload, ValidationOrder) {
  const ClientHelloPayload good{.version_min = 1, .version_max = 2, .capability_digest = 1,
                                .config_generation = 1, .handshake_contribution = {1}};
  struct Case {
    ClientHelloPayload hello;
    std::string display;
  };
  // Copies the valid payload and applies one edit, so a row contains only the faults it names and
  // cannot affect another row.
  auto with = [&](auto edit) {
    ClientHelloPayload h = good;
    edit(h);
    return h;
  };
  // The first row zeroes three fields and must report version_min. Setting version_max to 0 also
  // breaks the range, but the zero check wins. The range row needs version_min 3 because the valid
  // payload has a maximum of 2. A contribution of 65536 bytes is one more than its 2-byte length
  // field can express.
  const Case cases[] = {
      {with([](auto& h) { h.version_min = 0; h.version_max = 0; h.capability_digest = 0; }),
       "invalid value for field 'version_min': must be non-zero"},
      {with([](auto& h) { h.version_max = 0; }), "invalid value for field 'version_max': must be non-zero"},
      {with([](auto& h) { h.version_min = 3; }),
       "invalid value for field 'version_range': version_max must be greater than or equal to version_min"},
      {with([](auto& h) { h.capability_digest = 0; h.config_generation = 0; }),
       "invalid value for field 'capability_digest': must be non-zero"},
      {with([](auto& h) { h.config_generation = 0; }),
       "invalid value for field 'config_generation': must be non-zero"},
      {with([](auto& h) { h.handshake_contribution.clear(); }),
       "invalid value for field 'handshake_contribution': must not be empty"},
      {with([](auto& h) { h.handshake_contribution.assign(65536, 1); }),
       "payload field 'handshake_contribution' too long: 65536 bytes (max 65535)"},
      {with([](auto& h) { h.client_auth_offer = Bytes(70000, 1); }),
       "payload field 'client_auth_offer' too long: 70000 bytes (max 65535)"},
  };
  for (const auto& c : cases) {
    auto r = encode_client_hello(c.hello);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  EXPECT_EQ(encode_client_hello(with([](auto& h) { h.version_min = 0; })).error().debug(),
            "InvalidFieldValue { field: \"version_min\", reason: \"must be non-zero\" }");

  // With an auth offer present: flag 1, length, bytes.
  auto offered = encode_client_hello(with([](auto& h) { h.client_auth_offer = Bytes{7, 8}; }));
  ASSERT_TRUE(offered.ok());
  // The last five bytes are the flag 1, the length 2 as two little-endian bytes, and the offer
  // itself.
  EXPECT_EQ(Bytes(offered->end() - 5, offered->end()), (Bytes{1, 2, 0, 7, 8}));
}

// Writes the payload by hand, so the decoder is tested against a layout that does not depend on
// library code for this message. Both lengths are cast to 16 bits, so callers must keep each part
// below 65536 bytes.
Bytes server_hello_bytes(const Bytes& contribution, const Bytes& identity) {
  Bytes out;
  ByteWriter w(out);
  w.write_u16_le(2);
  w.write_u64_le(0xABC);
  w.write_u64_le(77);
  w.write_u16_le(static_cast<std::uint16_t>(contribution.size()));
  w.write_bytes(contribution);
  w.write_u16_le(static_cast<std::uint16_t>(identity.size()));
  w.write_bytes(identity);
  return out;
}

TEST(ServerHelloPayload, TruncationTable) {
  // The full payload has 55 bytes, with parts ending at 2, 10, 18, 20, 52, 54 and 55. Cuts on and
  // just before these ends show which field is named. A length and its bytes share one name: 19
  // cuts the contribution's length, 51 its last byte, and both report server_contribution.
  const Bytes full = server_hello_bytes(Bytes(32, 3), {9});
  struct Case {
    std::size_t len;
    const char* field;
  } cases[] = {{0, "selected_version"},     {1, "selected_version"},     {2, "capability_digest"},
               {9, "capability_digest"},    {10, "config_generation"},   {17, "config_generation"},
               {18, "server_contribution"}, {19, "server_contribution"}, {51, "server_contribution"},
               {52, "server_identity_ref"}, {53, "server_identity_ref"}, {54, "server_identity_ref"}};
  for (const auto& c : cases) {
    auto r = decode_server_hello(base::ByteSpan(full).first(c.len));
    ASSERT_FALSE(r.ok()) << c.len;
    EXPECT_EQ(r.error(), PayloadError::truncated(c.field)) << c.len;
    EXPECT_EQ(r.error().display(), std::string("payload truncated while reading field '") + c.field + "'");
  }
  // 21 bytes with an empty contribution: the identity length is cut.
  auto r21 = decode_server_hello(base::ByteSpan(server_hello_bytes({}, {1})).first(21));
  // The fixed fields and the zero contribution length take 20 bytes, so 21 leaves one of the two
  // bytes of the identity length.
  ASSERT_FALSE(r21.ok());
  EXPECT_EQ(r21.error().field(), "server_identity_ref");
}

TEST(ServerHelloPayload, DecodesAndIgnoresTrailingBytes) {
  Bytes wire = server_hello_bytes(Bytes(32, 3), {9, 8});
  wire.push_back(0xFF);
  wire.push_back(0xFE);
  auto r = decode_server_hello(wire);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->selected_version, 2);
  EXPECT_EQ(r->capability_digest, 0xABCu);
  EXPECT_EQ(r->config_generation, 77u);
  EXPECT_EQ(r->server_contribution, Bytes(32, 3));
  EXPECT_EQ(r->server_identity_ref, (Bytes{9, 8}));
  // Validation is a separate call after decoding. A caller that skips it has only learned that the
  // fields were present, not that their values passed the rules.
  EXPECT_TRUE(validate_server_hello(*r).ok());
}

TEST(ServerHelloPayload, ValidationOrder) {
  const ServerHelloPayload good{2, 5, 6, {1}, {2}};
  struct Case {
    ServerHelloPayload hello;
    const char* display;
  } cases[] = {
      {{0, 0, 0, {}, {}}, "invalid value for field 'selected_version': must be non-zero"},
      {{2, 0, 0, {}, {}}, "invalid value for field 'capability_digest': must be non-zero"},
      {{2, 5, 0, {}, {}}, "invalid value for field 'config_generation': must be non-zero"},
      {{2, 5, 6, {}, {}}, "invalid value for field 'server_contribution': must not be empty"},
      {{2, 5, 6, {1}, {}}, "invalid value for field 'server_identity_ref': must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = validate_server_hello(c.hello);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  EXPECT_TRUE(validate_server_hello(good).ok());
}

// Three 4-byte fields are read, so 12 bytes are enough and the fourth number is left over. A cut
// at 4 or 8 falls between fields and names the next one.
TEST(SessionReadyPayload, DecodeTable) {
  Bytes full;
  ByteWriter w(full);
  w.write_u32_le(6);
  w.write_u32_le(3600);
  w.write_u32_le(120);
  w.write_u32_le(0xDEADBEEF);  // ignored
  struct Case {
    std::size_t len;
    const char* field;
  } cases[] = {{0, "key_epoch"},          {3, "key_epoch"},          {4, "max_lifetime_secs"},
               {7, "max_lifetime_secs"},  {8, "max_resume_window_secs"}, {11, "max_resume_window_secs"}};
  for (const auto& c : cases) {
    auto r = decode_session_ready(base::ByteSpan(full).first(c.len));
    ASSERT_FALSE(r.ok()) << c.len;
    EXPECT_EQ(r.error(), PayloadError::truncated(c.field)) << c.len;
  }
  auto r = decode_session_ready(full);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (SessionReadyPayload{6, 3600, 120}));

  // The input is long enough, so this is a value error and not a truncation. Unlike the server
  // hello, this payload has its zero epoch refused by the decoder itself.
  Bytes zero(12, 0);
  auto z = decode_session_ready(zero);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().display(), "invalid value for field 'key_epoch': must be non-zero");
}

// Builds errors directly to check their texts without having to provoke them through a codec. The
// debug form of a too-long field gives the length but not the maximum that the display form adds.
TEST(PayloadError, RemainingTexts) {
  EXPECT_EQ(PayloadError::invalid_presence_flag("client_auth_offer", 2).display(),
            "invalid presence flag for field 'client_auth_offer': 2");
  EXPECT_EQ(PayloadError::invalid_presence_flag("client_auth_offer", 2).debug(),
            "InvalidPresenceFlag { field: \"client_auth_offer\", value: 2 }");
  EXPECT_EQ(PayloadError::all_zero_bytes("server_contribution").display(),
            "field 'server_contribution' must not be all zero bytes");
  EXPECT_EQ(PayloadError::no_typed_payload(FrameType::Keepalive).display(),
            "message type Keepalive has no typed payload struct");
  EXPECT_EQ(PayloadError::no_typed_payload(FrameType::Keepalive).debug(), "NoTypedPayload(Keepalive)");
  EXPECT_EQ(PayloadError::field_too_long("handshake_contribution", 70000).debug(),
            "FieldTooLong { field: \"handshake_contribution\", len: 70000 }");
  EXPECT_EQ(WireError::extension_value_too_large(65536).display(), "extension value too large: 65536 bytes");
  // This size is 2^32, one more than the 4-byte payload length can hold. Building the error
  // directly avoids allocating 4 GiB.
  EXPECT_EQ(WireError::payload_too_large(4294967296).display(), "payload too large: 4294967296 bytes");
  EXPECT_EQ(WireError::truncated_extension_block().display(), "truncated extension block");
  EXPECT_EQ(WireError::truncated_extension_padding().display(), "truncated extension padding");
  EXPECT_EQ(WireError::truncated_extension_padding().debug(), "TruncatedExtensionPadding");
}

TEST(FrameTypeVocabulary, NamesAndCodes) {
  int known = 0;
  // Tries every possible byte, so a value accepted by mistake shows up in the count as well as a
  // missing one.
  for (int b = 0; b < 256; ++b) {
    auto t = frame_type_from_wire(static_cast<std::uint8_t>(b));
    if (!t) continue;
    ++known;
    // The enum's numeric value must equal the byte on the wire, so enumerators cannot be
    // renumbered freely.
    EXPECT_EQ(static_cast<int>(*t), b);
    EXPECT_NE(frame_type_name(*t), "?");
  }
  EXPECT_EQ(known, 14);
  EXPECT_EQ(frame_type_name(FrameType::RekeyReject), "RekeyReject");
  EXPECT_EQ(frame_type_name(FrameType::SessionReady), "SessionReady");
  // Valid error codes run from 1 to 11. Both neighbours of that range must give no value, and the
  // name of code 11 is checked at its upper end.
  EXPECT_FALSE(wire_error_code_from_wire(0));
  EXPECT_FALSE(wire_error_code_from_wire(12));
  EXPECT_EQ(wire_error_code_name(*wire_error_code_from_wire(11)), "ReplayRejected");
  EXPECT_EQ(wire_error_code_name(*wire_error_code_from_wire(6)), "ServerOverloadOrUnavailable");
}

}  // namespace
}  // namespace velt::veil
