#pragma once
// Field names of an error family checked against its table when the program
// is compiled. An ErrorFamily reads a number or a text back by the name its
// table gives it, and a name the kind does not carry reads as 0 or as the
// empty text; written through a FieldTable, such a name does not compile:
//
//   constexpr base::ErrorVariant kVariants[] = {{"Alert", {"level", "description"}}, ...};
//   constexpr base::FieldTable<ShadeTlsErrorKind> kFields{kVariants};
//   ...
//   number(kFields.number(Kind::Alert, "level"))      // compiles
//   number(kFields.number(Kind::Alert, "levle"))      // does not: "field_not_in_table" is not constexpr
//
// The table is the one the family's variants() returns, defined where the
// names are read (at namespace scope, so that it is a constant there).

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "velt/base/error_family.hpp"

namespace velt::base {

namespace detail {

// Reached only when a name is missing from the table; not constexpr, so a
// check that reaches it fails to compile.
inline void field_not_in_table() {}

}  // namespace detail

template <typename Kind>
class FieldTable {
 public:
  consteval explicit FieldTable(std::span<const ErrorVariant> variants) : variants_(variants) {}

  // `name`, when the kind carries a number of that name.
  consteval std::string_view number(Kind kind, std::string_view name) const { return number({kind}, name); }
  // `name`, when each of the kinds carries a number of that name (for a
  // read that serves several kinds).
  consteval std::string_view number(std::initializer_list<Kind> kinds, std::string_view name) const {
    for (const Kind kind : kinds) check(has(row(kind).numbers, name));
    return name;
  }
  // `name`, when the kind carries a text of that name.
  consteval std::string_view text(Kind kind, std::string_view name) const { return text({kind}, name); }
  // `name`, when each of the kinds carries a text of that name.
  consteval std::string_view text(std::initializer_list<Kind> kinds, std::string_view name) const {
    for (const Kind kind : kinds) check(has(row(kind).texts, name));
    return name;
  }
  // `name`, when some kind of the family carries a text of that name (for
  // a read made before the kind is looked at; kinds without it read empty).
  consteval std::string_view text_of_some_kind(std::string_view name) const {
    bool found = false;
    for (const ErrorVariant& v : variants_) found = found || has(v.texts, name);
    check(found);
    return name;
  }

 private:
  consteval const ErrorVariant& row(Kind kind) const {
    const auto i = static_cast<std::size_t>(kind);
    check(i < variants_.size());
    return variants_[i];
  }
  // By index and by reference: g++ 12 refuses a copy of an element the
  // table leaves to its default ("modification of ... is not a constant
  // expression").
  static consteval bool has(const std::array<std::string_view, 3>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i].empty() && names[i] == name) return true;
    }
    return false;
  }
  static consteval void check(bool found) {
    if (!found) detail::field_not_in_table();
  }

  std::span<const ErrorVariant> variants_;
};

}  // namespace velt::base
