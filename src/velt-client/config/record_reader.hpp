#pragma once
// The record reader: reads a configuration record from a document value by a
// table of its fields. Every record of the TOML file and of the native JSON
// file is read here, by the same rules:
//  - a table is read key by key in the order of its entries (the TOML
//    document hands them over in ascending byte order of their keys); an
//    undeclared key, a repeated key and a value of the wrong kind end the
//    reading at once; required keys not seen are reported afterwards, in
//    declaration order; the others keep the record's defaults;
//  - an array is the positional form: its elements are the values of the
//    fields in declaration order.
// A failing value reader's error gets the key put at the front of its path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value.hpp"
#include "velt/base/result.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::client::config {

struct ReadError {
  std::string message;
  std::vector<std::string> keys;  // from the root table down to the fault
  Span span;                      // the item at fault
};

template <typename T>
using ReadResult = base::Result<T, ReadError>;

// ---- messages -------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names, std::string_view none_word);

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_length(std::size_t len, std::string_view expected, Span span);
ReadError unknown_field(const Entry& entry, std::span<const std::string_view> fields);
ReadError duplicate_field(const Entry& entry);
ReadError missing_field(std::string_view name, Span span);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants,
                          Span span);
ReadError custom_error(std::string message, Span span);

// ---- simple value readers ---------------------------------------------------

// The word naming the unsigned size type in reader messages.
inline constexpr std::string_view kSizeTypeWord = "usize";

ReadResult<std::string> read_string(const Value& v);
ReadResult<bool> read_bool(const Value& v);
ReadResult<std::uint8_t> read_u8(const Value& v);
ReadResult<std::uint16_t> read_u16(const Value& v);
ReadResult<std::uint32_t> read_u32(const Value& v);
ReadResult<std::uint64_t> read_u64(const Value& v);
ReadResult<std::uint64_t> read_usize(const Value& v);
ReadResult<std::int64_t> read_i64(const Value& v);
ReadResult<net::SocketAddr> read_socket_addr(const Value& v);
ReadResult<net::IpAddr> read_ip_addr(const Value& v);
ReadResult<std::filesystem::path> read_path(const Value& v);

// An array whose elements are read in order by `Elem`.
template <auto Elem>
auto read_list(const Value& v)
    -> ReadResult<std::vector<typename decltype(Elem(v))::value_type>> {
  using T = typename decltype(Elem(v))::value_type;
  if (v.kind != ValueKind::Array) return base::err(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = Elem(item);
    if (!r.ok()) return base::err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// ---- records ----------------------------------------------------------------

template <typename R>
struct FieldSpec {
  std::string_view name;
  bool required;
  ReadResult<void> (*read)(const Value&, R&);
};

// A record's fields, in declaration order: the one table its keys, their
// number and their readers come from.
template <typename R>
struct RecordSchema {
  std::string_view type_text;  // "struct ClientConfig"
  std::span<const FieldSpec<R>> fields;
  // JSON refuses array elements beyond the last field; TOML ignores them.
  bool refuse_extra_elements = false;

  std::vector<std::string_view> field_names() const {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    return names;
  }
};

// "struct ClientConfig with 35 elements", "struct X with 1 element".
std::string positional_text(std::string_view type_text, std::size_t count);

namespace detail {

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
};

template <auto Member, auto Reader>
ReadResult<void> store(const Value& v, typename MemberOf<decltype(Member)>::Class& record) {
  auto r = Reader(v);
  if (!r.ok()) return base::err(std::move(r).error());
  record.*Member = std::move(r).value();
  return {};
}

}  // namespace detail

// A field read by `Reader` into `Member`; optional members take the value
// when the key is present.
template <auto Member, auto Reader>
constexpr FieldSpec<typename detail::MemberOf<decltype(Member)>::Class> field(
    std::string_view name) {
  return {name, false, &detail::store<Member, Reader>};
}
template <auto Member, auto Reader>
constexpr FieldSpec<typename detail::MemberOf<decltype(Member)>::Class> required_field(
    std::string_view name) {
  return {name, true, &detail::store<Member, Reader>};
}

template <typename R>
ReadResult<R> read_record(const Value& v, const RecordSchema<R>& schema) {
  R record{};
  const auto& fields = schema.fields;
  if (v.kind == ValueKind::Table) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& entry : v.entries) {
      std::size_t at = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == entry.key) {
          at = i;
          break;
        }
      }
      if (at == fields.size()) return base::err(unknown_field(entry, schema.field_names()));
      if (seen[at]) return base::err(duplicate_field(entry));
      seen[at] = true;
      auto r = fields[at].read(entry.value, record);
      if (!r.ok()) {
        ReadError e = std::move(r).error();
        e.keys.insert(e.keys.begin(), entry.key);
        return base::err(std::move(e));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return base::err(missing_field(fields[i].name, v.span));
    }
    return record;
  }
  if (v.kind == ValueKind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.items.size()) {
        if (fields[i].required) return base::err(invalid_length(i, positional_text(schema.type_text, fields.size()), v.span));
        continue;
      }
      auto r = fields[i].read(v.items[i], record);
      if (!r.ok()) return base::err(std::move(r).error());
    }
    if (schema.refuse_extra_elements && v.items.size() > fields.size()) {
      return base::err(custom_error("trailing characters", v.items[fields.size()].span));
    }
    return record;
  }
  return base::err(invalid_type(v, schema.type_text));
}

// A record reader usable as a value reader: `read_with<kSpec>`.
template <const auto& Spec>
auto read_with(const Value& v) {
  return read_record(v, Spec);
}

}  // namespace velt::client::config
