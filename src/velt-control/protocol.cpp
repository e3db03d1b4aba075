/*
 * Decodes request bodies into Request values, encodes replies as JSON and frames messages with
 * their length. A body passes through parse_strict, then decode_request reduces the object and
 * array forms to a kind plus a list of field pointers, and request_of checks both forms by the
 * same rules. Replies go the other way: encode_reply builds an ordered object, which frame_message
 * can then prefix. Bad input yields an empty optional, and no state is kept between calls.
 */
#include "velt/control/protocol.hpp"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace velt::control {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Parses `body` as one JSON value, refusing an object that names a member
// twice (at any depth). Nothing for invalid JSON, a leading byte-order mark
// or trailing characters other than white space.
std::optional<json> parse_strict(std::string_view body) {
  // The JSON reader takes a NUL byte for the end of the text; in JSON it is
  // never valid (not even inside a string), so refuse it here.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  // The JSON reader also skips a leading UTF-8 byte-order mark, which JSON
  // text sent over a network must not carry (RFC 8259, section 8.1).
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A stack with one name set per open object, so a name may recur at different depths:
  // {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // For a key event the parser passes the member name itself in `parsed`; a failed insert
        // means the innermost object already had it.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    // Returning false would merely discard the element and let parsing go on, so repeats are
    // flagged and judged after the parse.
    return true;
  };
  // With exceptions off, a syntax error comes back as a discarded value.
  json value = json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// The match is exact and case-sensitive: "TUN" is refused.
std::optional<RequestedMode> mode_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "proxy") return RequestedMode::Proxy;
  if (s == "tun") return RequestedMode::Tun;
  return std::nullopt;
}

// `fields` are the further members' values in table order; nothing when one
// is missing or mistyped.
std::optional<Request> request_of(const std::string& kind, const std::vector<const json*>& fields) {
  if (kind == "ping" || kind == "status" || kind == "quit") {
    // Extra values fail in the array form, as in ["ping", 1]. The object form gets here with no
    // fields, so its extra members are ignored.
    if (!fields.empty()) return std::nullopt;
    if (kind == "ping") return Ping{};
    if (kind == "status") return Status{};
    return Quit{};
  }
  // The two forms report a missing value differently: the array form gives an empty list, the
  // object form a null pointer. Both must be refused before the dereferences below.
  if (fields.size() != 1 || fields[0] == nullptr) return std::nullopt;
  if (kind == "set_active") {
    if (!fields[0]->is_boolean()) return std::nullopt;
    return SetActive{fields[0]->get<bool>()};
  }
  if (kind == "set_mode") {
    auto mode = mode_of(*fields[0]);
    if (!mode) return std::nullopt;
    return SetMode{*mode};
  }
  return std::nullopt;
}

// The member a kind requires, if any.
std::optional<std::string_view> field_name(const std::string& kind) {
  // A kind that gains a required member needs an entry here as well as a branch in request_of;
  // otherwise its object form arrives there without a field.
  if (kind == "set_active") return "active";
  if (kind == "set_mode") return "mode";
  return std::nullopt;
}

// An absent value is written as null, so the member stays present in the reply.
ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }
ordered_json optional_number(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json report_json(const obs::DegradationReport& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire.
  ordered_json o = ordered_json::object();
  o["best_hour_utc"] = r.best_hour_utc;
  o["worst_hour_utc"] = r.worst_hour_utc;
  o["best_throughput_bps"] = r.best_throughput_bps;
  o["worst_throughput_bps"] = r.worst_throughput_bps;
  o["throughput_ratio"] = r.throughput_ratio;  // a value that is not finite is written as null
  o["best_hour_rtt_ms"] = optional_number(r.best_hour_rtt_ms);
  o["worst_hour_rtt_ms"] = optional_number(r.worst_hour_rtt_ms);
  return o;
}

void add_status_members(ordered_json& o, const StatusDocument& d) {
  o["active"] = d.active;
  o["mode"] = d.mode;
  o["default_action"] = d.default_action;
  ordered_json upstreams = ordered_json::array();
  for (const auto& u : d.upstreams) {
    ordered_json e = ordered_json::object();
    e["id"] = u.id;
    e["server"] = u.server;
    e["warm_connections"] = u.warm_connections;
    e["last_error"] = optional_text(u.last_error);
    e["tls_mode"] = u.tls_mode;
    upstreams.push_back(std::move(e));
  }
  o["upstreams"] = std::move(upstreams);
  o["active_upstream_id"] = optional_text(d.active_upstream_id);
  ordered_json counters = ordered_json::object();
  // The index serves both as the enum value for the name and as the position in `values`, so
  // counters must be numbered from 0 without gaps and in the same order.
  for (std::size_t i = 0; i < obs::kCounterCount; ++i) {
    counters[std::string(obs::counter_name(static_cast<obs::Counter>(i)))] = d.transport_counters.values[i];
  }
  o["transport_counters"] = std::move(counters);
  o["turboplay_warning"] = optional_text(d.turboplay_warning);
  o["peak_degradation"] = d.peak_degradation ? report_json(*d.peak_degradation) : ordered_json(nullptr);
  o["degradation_samples"] = d.degradation_samples;
}

}  // namespace

std::optional<Request> decode_request(std::string_view body) {
  auto value = parse_strict(body);
  if (!value) return std::nullopt;
  if (value->is_object()) {
    const auto kind = value->find("kind");
    if (kind == value->end() || !kind->is_string()) return std::nullopt;
    const auto& name = kind->get_ref<const std::string&>();
    std::vector<const json*> fields;
    if (auto field = field_name(name)) {
      const auto it = value->find(std::string(*field));
      // The pointers refer into `value`, which outlives the request_of call; the resulting Request
      // holds copies.
      fields.push_back(it == value->end() ? nullptr : &*it);
    }
    return request_of(name, fields);
  }
  if (value->is_array()) {
    // The emptiness test must come first, as front() on an empty array is undefined.
    if (value->empty() || !value->front().is_string()) return std::nullopt;
    std::vector<const json*> fields;
    for (std::size_t i = 1; i < value->size(); ++i) fields.push_back(&(*value)[i]);
    return request_of(value->front().get<std::string>(), fields);
  }
  return std::nullopt;
}

std::string encode_reply(const Reply& reply) {
  ordered_json o = ordered_json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Pong>) {
          o["kind"] = "pong";
        } else if constexpr (std::is_same_v<T, Ok>) {
          o["kind"] = "ok";
        } else if constexpr (std::is_same_v<T, Err>) {
          o["kind"] = "err";
          o["message"] = r.message;
        } else {
          // The last branch takes whatever the earlier ones did not, today StatusDocument; a new
          // Reply alternative needs its own branch above.
          o["kind"] = "status";
          add_status_members(o, r);
        }
      },
      reply);
  // An indent of -1 gives one compact line. Invalid UTF-8, for instance in an error text, becomes
  // the replacement character instead of making dump throw.
  return o.dump(-1, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace);
}

std::array<std::uint8_t, kLengthPrefixBytes> length_prefix(std::uint32_t length) {
  // Low byte first, whatever the host's byte order: 300 is 0x0000012C and becomes 2C 01 00 00.
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::uint32_t read_length_prefix(std::span<const std::uint8_t, kLengthPrefixBytes> b) {
  // The widening casts matter: a bare uint8_t promotes to signed int, where a top byte of 128 or
  // more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::optional<std::string> frame_message(std::string_view body) {
  // This bounds the body by what the prefix can express; kMaxRequestBytes is not applied here.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The prefix counts the body without itself: the 15 bytes of {"kind":"pong"} get 0F 00 00 00 and
  // make a 19-byte message.
  const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
  std::string out;
  out.reserve(prefix.size() + body.size());
  out.append(prefix.begin(), prefix.end());
  out.append(body);
  return out;
}

}  // namespace velt::control
