#pragma once
// ErrorFamily: the common shape of an error family. An error is one kind of
// its family, plus what that kind carries: an inner error or value (one of
// the family's payload types), up to three numbers and up to three texts.
// Each family lists, in the order of its kinds, how each kind reads in the
// debug form:
//
//   { "AeadDecryptFailed" }                        -> AeadDecryptFailed
//   { "Alert", {"level", "description"} }          -> Alert { level: 2, description: 40 }
//   { "UnsupportedCipherSuite", {kTupleNumber} }   -> UnsupportedCipherSuite(4868)
//   a kind that carries a payload                  -> Session(<the payload's debug form>)
//   { "Connect", {}, {"address"}, "error" }        -> Connect { address: "10.0.0.1:443", error: <payload> }
//
// and writes its display texts by hand in one function. A number that stands
// for a plain enumeration reads as its name when the family has
//
//   static std::string_view number_name(std::string_view field, std::uint64_t value);
//
// giving the name of `field`'s value (`Rejected { state: Idle }`), or the
// empty view for a field that is a plain number. A family is
//
//   enum class HandshakeErrorKind : std::uint8_t { ... };
//   class HandshakeError : public base::ErrorFamily<HandshakeError, HandshakeErrorKind, ProtocolError, ...> {
//    public:
//     static std::span<const base::ErrorVariant> variants();  // the debug table
//     std::string display() const;
//     ...
//   };
//
// A payload's debug form is its `debug()`, for a plain enumeration the
// `debug_name(value)` found beside it, and for a text the quoted text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velt/base/debug_form.hpp"

namespace velt::base {

// The name of a kind's one number shown as a tuple: `Name(7)`.
inline constexpr std::string_view kTupleNumber = "()";

// How one kind reads in the debug form: its name, the names of the numbers
// and of the texts it carries, in order (empty names are unused slots), and
// the name of its payload when the payload is one field of a record. A
// record lists the texts, then the numbers, then the payload.
struct ErrorVariant {
  std::string_view name;
  std::array<std::string_view, 3> numbers{};
  std::array<std::string_view, 3> texts{};
  std::string_view payload{};
};

// The numbers a kind carries, in the order of its variant's fields.
using ErrorNumbers = std::array<std::uint64_t, 3>;
// The texts a kind carries, in the order of its variant's fields.
using ErrorTexts = std::vector<std::string>;

namespace detail {

// The name the family gives the number `value` of `field`; empty when the
// field is a plain number.
template <typename Family>
std::string_view number_name(std::string_view field, std::uint64_t value) {
  if constexpr (requires { Family::number_name(field, value); }) {
    return Family::number_name(field, value);
  } else {
    return {};
  }
}

template <typename T>
std::string payload_debug(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ::velt::base::quoted(value);
  } else if constexpr (requires { value.debug(); }) {
    return value.debug();
  } else {
    return std::string(debug_name(value));
  }
}

}  // namespace detail

template <typename Family, typename KindT, typename... Payload>
class ErrorFamily {
 public:
  using Kind = KindT;

  Kind kind() const { return kind_; }

  // The payload when this kind carries one of type T.
  template <typename T>
  const T* payload() const {
    return std::get_if<T>(&payload_);
  }

  // The number named `name` in this kind's debug form (a tuple's one
  // number is kTupleNumber); 0 when it has none of that name.
  std::uint64_t number(std::string_view name) const {
    const ErrorVariant& v = variant();
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
      if (!v.numbers[i].empty() && v.numbers[i] == name) return numbers_[i];
    }
    return 0;
  }

  // The text named `name` in this kind's debug form; empty when it has none
  // of that name.
  std::string_view text(std::string_view name) const {
    const ErrorVariant& v = variant();
    for (std::size_t i = 0; i < v.texts.size() && i < texts_.size(); ++i) {
      if (!v.texts[i].empty() && v.texts[i] == name) return texts_[i];
    }
    return {};
  }

  // `Name`, `Name(payload)`, `Name(7)` or `Name { a: "x", b: 2, c: payload }`.
  std::string debug() const {
    const ErrorVariant& v = variant();
    if (v.payload.empty() && payload_.index() != 0) return debug_tuple(v.name, payload_debug());
    if (v.numbers[0] == kTupleNumber) return debug_tuple(v.name, number_debug(v.numbers[0], numbers_[0]));
    DebugRecord record(v.name);
    for (std::size_t i = 0; i < v.texts.size() && i < texts_.size(); ++i) {
      if (!v.texts[i].empty()) record.field_str(v.texts[i], texts_[i]);
    }
    for (std::size_t i = 0; i < v.numbers.size(); ++i) {
      if (!v.numbers[i].empty()) record.field(v.numbers[i], number_debug(v.numbers[i], numbers_[i]));
    }
    if (!v.payload.empty() && payload_.index() != 0) record.field(v.payload, payload_debug());
    return record.finish();
  }

  friend bool operator==(const ErrorFamily&, const ErrorFamily&) = default;

 protected:
  explicit ErrorFamily(Kind kind) : kind_(kind) {}
  ErrorFamily(Kind kind, ErrorNumbers numbers) : kind_(kind), numbers_(numbers) {}
  ErrorFamily(Kind kind, ErrorTexts texts) : kind_(kind), texts_(std::move(texts)) {}
  template <typename T>
    requires(std::is_constructible_v<std::variant<std::monostate, Payload...>, T &&> &&
             !std::is_same_v<std::decay_t<T>, ErrorNumbers> && !std::is_same_v<std::decay_t<T>, ErrorTexts>)
  ErrorFamily(Kind kind, T&& payload) : kind_(kind), payload_(std::forward<T>(payload)) {}
  template <typename T>
  ErrorFamily(Kind kind, ErrorTexts texts, T&& payload)
      : kind_(kind), payload_(std::forward<T>(payload)), texts_(std::move(texts)) {}
  ErrorFamily(Kind kind, ErrorTexts texts, ErrorNumbers numbers)
      : kind_(kind), numbers_(numbers), texts_(std::move(texts)) {}
  template <typename T>
  ErrorFamily(Kind kind, ErrorNumbers numbers, T&& payload)
      : kind_(kind), payload_(std::forward<T>(payload)), numbers_(numbers) {}

 private:
  const ErrorVariant& variant() const { return Family::variants()[static_cast<std::size_t>(kind_)]; }
  static std::string number_debug(std::string_view field, std::uint64_t value) {
    const std::string_view name = detail::number_name<Family>(field, value);
    return name.empty() ? std::to_string(value) : std::string(name);
  }
  std::string payload_debug() const {
    return std::visit(
        [](const auto& p) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
            return {};
          } else {
            return detail::payload_debug(p);
          }
        },
        payload_);
  }

  Kind kind_;
  std::variant<std::monostate, Payload...> payload_;
  ErrorNumbers numbers_{};
  ErrorTexts texts_;
};

}  // namespace velt::base
