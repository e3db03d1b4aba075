/*
 * Pins the control protocol byte for byte: which request bodies decode, how replies are written as
 * JSON, and how a message is framed with a four-byte length. Decoding gives an optional that is
 * empty for every invalid body, so the tests see that a body was refused but not why. Replies are
 * compared as whole strings, which makes member order, spacing and number format part of the
 * contract.
 */
#include "velt/control/protocol.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velt::control {
namespace {

struct DecodeCase {
  std::string_view body;
  std::optional<Request> expected;
};

// Compares presence, then the alternative held, then the content of the two kinds that carry any.
// Equal indices mean that std::get on b cannot throw. A new request kind with members needs its
// own branch here, or two different values of it would count as the same.
bool same(const std::optional<Request>& a, const std::optional<Request>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->index() != b->index()) return false;
  if (auto* x = std::get_if<SetActive>(&*a)) return x->active == std::get<SetActive>(*b).active;
  if (auto* x = std::get_if<SetMode>(&*a)) return x->mode == std::get<SetMode>(*b).mode;
  return true;
}

TEST(DecodeRequest, Table) {
  // Members may come in any order, and a repeated one is refused even when its name would be
  // ignored, as with x. The row containing \xff is not valid UTF-8; that escape ends at the i,
  // which is no hex digit.
  const std::vector<DecodeCase> cases = {
      {R"({"kind":"ping"})", Ping{}},
      {R"({"kind":"status"})", Status{}},
      {R"({"kind":"quit"})", Quit{}},
      {R"({"kind":"set_active","active":false})", SetActive{false}},
      {R"({"active":true,"kind":"set_active"})", SetActive{true}},
      {R"({"kind":"set_mode","mode":"proxy"})", SetMode{RequestedMode::Proxy}},
      {R"({"kind":"set_mode","mode":"tun"})", SetMode{RequestedMode::Tun}},
      // Extra members are ignored, also ones named like another kind's member.
      {R"({"kind":"ping","extra":1})", Ping{}},
      {R"({"kind":"ping","active":"yes","mode":7})", Ping{}},
      {R"({"kind":"set_active","active":true,"mode":"vpn"})", SetActive{true}},
      // White space around the value.
      {" \t\r\n{ \"kind\" : \"ping\" }\n ", Ping{}},
      // The array form.
      {R"(["ping"])", Ping{}},
      {R"(["status"])", Status{}},
      {R"(["quit"])", Quit{}},
      {R"(["set_active",true])", SetActive{true}},
      {R"(["set_mode","tun"])", SetMode{RequestedMode::Tun}},
      // Invalid: empty, not JSON, trailing characters.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ping", std::nullopt},
      {R"({"kind":"ping")", std::nullopt},
      {R"({"kind":"ping"}x)", std::nullopt},
      {R"({"kind":"ping"}{"kind":"ping"})", std::nullopt},
      // Invalid: the kind.
      {R"({"kind":"reboot"})", std::nullopt},
      {R"({"kind":"PING"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({"kind":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"active":true})", std::nullopt},
      // Invalid: missing or mistyped members.
      {R"({"kind":"set_active"})", std::nullopt},
      {R"({"kind":"set_active","active":"false"})", std::nullopt},
      {R"({"kind":"set_active","active":0})", std::nullopt},
      {R"({"kind":"set_mode"})", std::nullopt},
      {R"({"kind":"set_mode","mode":"vpn"})", std::nullopt},
      {R"({"kind":"set_mode","mode":true})", std::nullopt},
      // Invalid: repeated members.
      {R"({"kind":"ping","kind":"ping"})", std::nullopt},
      {R"({"kind":"set_active","active":true,"active":false})", std::nullopt},
      {R"({"kind":"ping","x":1,"x":2})", std::nullopt},
      // Invalid: other shapes.
      {R"("ping")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(["set_active"])", std::nullopt},
      {R"(["set_active","true"])", std::nullopt},
      {R"(["set_mode","vpn"])", std::nullopt},
      {R"(["ping",1])", std::nullopt},
      {"{\"kind\":\"p\xffing\"}", std::nullopt},
      // Invalid: a byte-order mark, at the start (before an object or an
      // array), after white space or after the value.
      {"\xEF\xBB\xBF{\"kind\":\"ping\"}", std::nullopt},
      {"\xEF\xBB\xBF[\"ping\"]", std::nullopt},
      {" \xEF\xBB\xBF{\"kind\":\"ping\"}", std::nullopt},
      {"{\"kind\":\"ping\"}\xEF\xBB\xBF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(decode_request(c.body), c.expected)) << c.body;
  }
  // A NUL byte is not white space: not after the value, nor anywhere else.
  EXPECT_FALSE(decode_request(std::string("{\"kind\":\"ping\"}\0", 16)).has_value());
  EXPECT_FALSE(decode_request(std::string("{\"kind\":\"ping\"}\0 x", 18)).has_value());
  EXPECT_FALSE(decode_request(std::string("\0{\"kind\":\"ping\"}", 16)).has_value());
}

// The ignored member still has to be parsed to find its end. A parser that recursed once per
// bracket could run out of stack at 100000 levels.
TEST(DecodeRequest, DeepNestingInAnIgnoredMemberIsHandled) {
  std::string deep = R"({"kind":"ping","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(same(decode_request(deep), Ping{}));
}

TEST(EncodeReply, ExactBytes) {
  EXPECT_EQ(encode_reply(Pong{}), R"({"kind":"pong"})");
  EXPECT_EQ(encode_reply(Ok{}), R"({"kind":"ok"})");
  EXPECT_EQ(encode_reply(Err{std::string(kModeSwitchRefused)}),
            R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
  EXPECT_EQ(encode_reply(Err{"quote \" backslash \\ line\n tab\t ctl\x01"}),
            R"({"kind":"err","message":"quote \" backslash \\ line\n tab\t ctl\u0001"})");
}

// Builds the counter object from the enum order and the encoder's own name table, so a new counter
// needs no change here. Names are therefore not checked by this text; only the literal search at
// the end of the status test fixes one.
std::string zero_counters() {
  std::string out = "{";
  for (std::size_t i = 0; i < obs::kCounterCount; ++i) {
    if (i) out += ",";
    out += "\"" + std::string(obs::counter_name(static_cast<obs::Counter>(i))) + "\":0";
  }
  return out + "}";
}

TEST(EncodeReply, StatusDocument) {
  StatusDocument d;
  d.active = false;
  d.mode = "proxy";
  d.default_action = "proxy(eu1)";
  d.upstreams.push_back(UpstreamStatus{"eu1", "eu1.example:443", 2, "rtt 43 ms", "reality"});
  d.upstreams.push_back(UpstreamStatus{"us", "192.0.2.1", 0, std::nullopt, "standard"});
  d.active_upstream_id = "ba7816bf8f01cfea";
  d.degradation_samples = 17;
  // The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // after eu1, which would end a plain raw string too early. Absent optionals are written as null,
  // so their keys stay in the reply.
  EXPECT_EQ(encode_reply(d),
            R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(eu1)","upstreams":[)j"
            R"({"id":"eu1","server":"eu1.example:443","warm_connections":2,"last_error":"rtt 43 ms","tls_mode":"reality"},)"
            R"({"id":"us","server":"192.0.2.1","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)"
            R"("active_upstream_id":"ba7816bf8f01cfea","transport_counters":)" +
                zero_counters() +
                R"(,"turboplay_warning":null,"peak_degradation":null,"degradation_samples":17})");

  // Every counter in its order with its value; the warning; a report.
  for (std::size_t i = 0; i < obs::kCounterCount; ++i) d.transport_counters.values[i] = 1000 + i;
  // The largest 64-bit value must come out digit for digit; passing it through a signed integer or
  // a double would change it. The index is fixed to the counter whose name is searched for below.
  d.transport_counters.values[28] = UINT64_MAX;
  // An empty list is written as [] and the reset id as null. Mode, default action and sample count
  // carry over from the first half.
  d.upstreams.clear();
  d.active_upstream_id.reset();
  d.turboplay_warning = std::string(kTurboplayWarning);
  d.peak_degradation = obs::DegradationReport{23, 4, 1000, 1000, 1.0, 12.5, std::nullopt};
  const std::string text = encode_reply(d);
  std::string counters = "{";
  for (std::size_t i = 0; i < obs::kCounterCount; ++i) {
    if (i) counters += ",";
    counters += "\"" + std::string(obs::counter_name(static_cast<obs::Counter>(i))) +
                "\":" + std::to_string(d.transport_counters.values[i]);
  }
  counters += "}";
  EXPECT_EQ(text,
            R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(eu1)","upstreams":[],)j"
            R"("active_upstream_id":null,"transport_counters":)" +
                counters +
                R"(,"turboplay_warning":"Turboplay UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.",)"
                R"("peak_degradation":{"best_hour_utc":23,"worst_hour_utc":4,"best_throughput_bps":1000,)"
                R"("worst_throughput_bps":1000,"throughput_ratio":1.0,"best_hour_rtt_ms":12.5,"worst_hour_rtt_ms":null},)"
                R"("degradation_samples":17})");
  // Ties index 28 to its name by a literal, since the expected text above takes its names from the
  // same table as the encoder.
  EXPECT_NE(text.find("\"data_bytes_received\":18446744073709551615}"), std::string::npos);
}

// Whole numbers keep a trailing .0, a third is written with 16 digits, and exponents have at least
// two digits. JSON has no infinity or NaN, so both become null.
TEST(EncodeReply, NumberRenderings) {
  struct Case {
    double ratio;
    std::string_view text;
  };
  for (const auto& c : {Case{1.0, "1.0"}, Case{0.5, "0.5"}, Case{0.1, "0.1"}, Case{1.0 / 3.0, "0.3333333333333333"},
                        Case{2e-7, "2e-07"}, Case{std::numeric_limits<double>::infinity(), "null"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
    StatusDocument d;
    // The ratio is written as stored and not worked out from the throughputs: those stay 10 and 5
    // while it changes.
    d.peak_degradation = obs::DegradationReport{1, 2, 10, 5, c.ratio, 42.0, 0.25};
    const std::string text = encode_reply(d);
    // The search runs on into the next key, so 0.5 could not match the start of a longer number.
    EXPECT_NE(text.find("\"throughput_ratio\":" + std::string(c.text) + ",\"best_hour_rtt_ms\":42.0,\"worst_hour_rtt_ms\":0.25}"),
              std::string::npos)
        << text;
  }
}

TEST(Framing, LengthPrefixIsLittleEndian) {
  EXPECT_EQ(length_prefix(15), (std::array<std::uint8_t, 4>{0x0f, 0, 0, 0}));
  EXPECT_EQ(length_prefix(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
  const std::array<std::uint8_t, 4> max{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(read_length_prefix(max), 0xffffffffu);
  // Lowest byte first this is 0x00100001, or 1048577, one more than the 1048576 allowed. Reading a
  // prefix does not enforce the limit, so the caller has to compare.
  const std::array<std::uint8_t, 4> limit_plus_one{0x01, 0x00, 0x10, 0x00};
  EXPECT_EQ(read_length_prefix(limit_plus_one), kMaxRequestBytes + 1);
  // The prefix counts the body only: 15 bytes of JSON plus 4 of prefix make 19. The explicit
  // length keeps the NUL bytes in the expected string.
  EXPECT_EQ(frame_message(R"({"kind":"pong"})"), std::string("\x0f\0\0\0{\"kind\":\"pong\"}", 19));
  EXPECT_EQ(frame_message(""), std::string("\0\0\0\0", 4));
}

}  // namespace
}  // namespace velt::control
