// Field names checked against an error family's table when compiled. The
// names that are not in the table are shown not to compile by the
// base.error_fields_* tests (error_fields_compile_check.cpp).

#include "velt/base/error_fields.hpp"

#include <gtest/gtest.h>

namespace velt::base {
namespace {

enum class LinkKind : std::uint8_t { Down, Mismatch, Named, Both };

constexpr ErrorVariant kLinkVariants[] = {
    {"Down"},
    {"Mismatch", {"expected", "actual"}},
    {"Named", {}, {"host"}},
    {"Both", {"expected"}, {"host"}},
};
constexpr FieldTable<LinkKind> kLinkFields{kLinkVariants};

class LinkError : public ErrorFamily<LinkError, LinkKind> {
 public:
  static LinkError mismatch(std::uint64_t e, std::uint64_t a) { return {Kind::Mismatch, ErrorNumbers{e, a, 0}}; }
  static LinkError named(std::string host) { return {Kind::Named, ErrorTexts{std::move(host)}}; }
  static std::span<const ErrorVariant> variants() { return kLinkVariants; }

  std::uint64_t actual() const { return number(kLinkFields.number(Kind::Mismatch, "actual")); }
  std::string_view host() const { return text(kLinkFields.text({Kind::Named, Kind::Both}, "host")); }

 private:
  using ErrorFamily::ErrorFamily;
};

// Each check is made while compiling: these only show which ones hold.
static_assert(kLinkFields.number(LinkKind::Mismatch, "expected") == "expected");
static_assert(kLinkFields.number({LinkKind::Mismatch, LinkKind::Both}, "expected") == "expected");
static_assert(kLinkFields.text(LinkKind::Named, "host") == "host");
static_assert(kLinkFields.text_of_some_kind("host") == "host");

TEST(ErrorFields, CheckedNamesReadTheFields) {
  EXPECT_EQ(LinkError::mismatch(7, 9).actual(), 9u);
  EXPECT_EQ(LinkError::named("h.example").host(), "h.example");
  EXPECT_EQ(LinkError::mismatch(7, 9).debug(), "Mismatch { expected: 7, actual: 9 }");
}

}  // namespace
}  // namespace velt::base
