/*
 * Defines small error classes on top of ErrorFamily and checks their debug text, lookups and
 * equality. A named constructor stores a kind with numbers, texts or a payload, and the class's
 * variants() table supplies the printed name and the field names for that kind. Numbers and texts
 * are looked up by those field names, while payload<T>() gives a pointer to the stored object or
 * null. Each table has to follow the order of its kind enumeration.
 */
#include "velt/base/error_family.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velt::base {
namespace {

enum class Colour : std::uint8_t { Red, Blue };
// Supplies the word printed for a Colour, whether it is held as a payload or, through number_name,
// as a number.
std::string_view debug_name(Colour c) { return c == Colour::Red ? "Red" : "Blue"; }

// As a payload it brings debug() for its nested text and == so that errors holding it can be
// compared.
struct Inner {
  int n = 0;
  std::string debug() const { return "Inner { n: " + std::to_string(n) + " }"; }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// The rows of SampleError::variants() carry no kind and rely on position, so a new kind needs its
// row at the same place.
enum class SampleKind : std::uint8_t { Plain, Pair, Triple, Code, Wrapped, Painted, Text, Named, Located };

class SampleError : public ErrorFamily<SampleError, SampleKind, Inner, Colour, std::string> {
 public:
  static SampleError plain() { return SampleError(Kind::Plain); }
  // The third slot is only filler: the Pair row names two numbers, so two are printed.
  static SampleError pair(std::uint64_t a, std::uint64_t b) { return {Kind::Pair, ErrorNumbers{a, b, 0}}; }
  static SampleError triple(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return {Kind::Triple, ErrorNumbers{a, b, c}};
  }
  static SampleError code(std::uint64_t c) { return {Kind::Code, ErrorNumbers{c, 0, 0}}; }
  static SampleError wrapped(Inner i) { return {Kind::Wrapped, i}; }
  static SampleError painted(Colour c) { return {Kind::Painted, c}; }
  // The string is a payload here, not an ErrorTexts, so it has no field name and prints in tuple
  // form.
  static SampleError words(std::string t) { return {Kind::Text, std::move(t)}; }
  static SampleError named(std::string a, std::string b) { return {Kind::Named, ErrorTexts{std::move(a), std::move(b)}}; }
  // The row's last name, inner, labels the payload; the Wrapped row has no such name and prints
  // its payload in tuple form.
  static SampleError located(std::string host, Inner i) { return {Kind::Located, ErrorTexts{std::move(host)}, i}; }

  // A row gives the printed name, then the number names, the text names and the payload name. The
  // array is static so that the returned span stays valid.
  static std::span<const ErrorVariant> variants() {
    static constexpr ErrorVariant kVariants[] = {
        {"Plain"},
        {"Pair", {"expected", "actual"}},
        {"Triple", {"min", "max", "selected"}},
        {"Code", {kTupleNumber}},
        {"Wrapped"},
        {"Painted"},
        {"Text"},
        {"Named", {}, {"first", "second"}},
        {"Located", {}, {"host"}, "inner"},
    };
    return kVariants;
  }

 private:
  using ErrorFamily::ErrorFamily;
};

TEST(ErrorFamily, DebugFormOfEveryShape) {
  const std::pair<SampleError, std::string> cases[] = {
      {SampleError::plain(), "Plain"},
      {SampleError::pair(32, 16), "Pair { expected: 32, actual: 16 }"},
      {SampleError::triple(1, 2, 0), "Triple { min: 1, max: 2, selected: 0 }"},
      {SampleError::code(4868), "Code(4868)"},
      {SampleError::wrapped(Inner{7}), "Wrapped(Inner { n: 7 })"},
      {SampleError::painted(Colour::Blue), "Painted(Blue)"},
      {SampleError::words("a \"b\"\n"), "Text(\"a \\\"b\\\"\\n\")"},
      {SampleError::named("x", "y\""), "Named { first: \"x\", second: \"y\\\"\" }"},
      {SampleError::located("10.0.0.1:443", Inner{3}), "Located { host: \"10.0.0.1:443\", inner: Inner { n: 3 } }"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

TEST(ErrorFamily, KindPayloadAndNamedNumbers) {
  // The largest 64-bit value shows that numbers are kept at full width.
  const auto pair = SampleError::pair(18446744073709551615u, 3);
  EXPECT_EQ(pair.kind(), SampleKind::Pair);
  EXPECT_EQ(pair.number("expected"), 18446744073709551615u);
  EXPECT_EQ(pair.number("actual"), 3u);
  EXPECT_EQ(pair.number("selected"), 0u);  // not a field of this kind
  EXPECT_EQ(pair.payload<Inner>(), nullptr);
  EXPECT_EQ(SampleError::code(9).number(kTupleNumber), 9u);

  const auto wrapped = SampleError::wrapped(Inner{4});
  ASSERT_NE(wrapped.payload<Inner>(), nullptr);
  EXPECT_EQ(wrapped.payload<Inner>()->n, 4);
  // Asking for a type other than the stored one gives null, so test the pointer before using it.
  EXPECT_EQ(wrapped.payload<Colour>(), nullptr);

  const auto located = SampleError::located("h", Inner{5});
  EXPECT_EQ(located.text("host"), "h");
  EXPECT_EQ(located.text("first"), "");  // not a field of this kind
  ASSERT_NE(located.payload<Inner>(), nullptr);
  EXPECT_EQ(located.payload<Inner>()->n, 5);
  EXPECT_EQ(SampleError::named("a", "b").text("second"), "b");
}

TEST(ErrorFamily, EqualityComparesKindPayloadAndNumbers) {
  EXPECT_EQ(SampleError::pair(1, 2), SampleError::pair(1, 2));
  EXPECT_NE(SampleError::pair(1, 2), SampleError::pair(2, 1));
  // Both hold the numbers 1, 0, 0, so only the kind tells them apart.
  EXPECT_NE(SampleError::code(1), SampleError::pair(1, 0));
  EXPECT_EQ(SampleError::painted(Colour::Red), SampleError::painted(Colour::Red));
  EXPECT_NE(SampleError::painted(Colour::Red), SampleError::painted(Colour::Blue));
  EXPECT_NE(SampleError::words("a"), SampleError::words("b"));
  EXPECT_NE(SampleError::named("a", "b"), SampleError::named("a", "c"));
  EXPECT_EQ(SampleError::located("h", Inner{1}), SampleError::located("h", Inner{1}));
}

// A family whose numbers stand for a plain enumeration, next to a payload.
enum class SwitchKind : std::uint8_t { Stuck, Counted };

class SwitchError : public ErrorFamily<SwitchError, SwitchKind, Inner> {
 public:
  static SwitchError stuck(Colour from, Colour to, Inner why) {
    return {Kind::Stuck, ErrorNumbers{static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to), 0}, why};
  }
  static SwitchError counted(Colour colour, std::uint64_t times) {
    return {Kind::Counted, ErrorNumbers{static_cast<std::uint64_t>(colour), times, 0}};
  }

  // An empty result means that the digits are printed. Every field other than times is read as a
  // Colour, so counted(Blue, 3) prints colour: Blue, times: 3; a further plain number would need
  // its own exception here.
  static std::string_view number_name(std::string_view field, std::uint64_t value) {
    if (field == "times") return {};
    return debug_name(static_cast<Colour>(value));
  }
  static std::span<const ErrorVariant> variants() {
    static constexpr ErrorVariant kVariants[] = {
        {"Stuck", {"from", "to"}, {}, "why"},
        {"Counted", {"colour", "times"}},
    };
    return kVariants;
  }

 private:
  using ErrorFamily::ErrorFamily;
};

TEST(ErrorFamily, NamedNumbersBesideAPayload) {
  const auto stuck = SwitchError::stuck(Colour::Red, Colour::Blue, Inner{2});
  EXPECT_EQ(stuck.debug(), "Stuck { from: Red, to: Blue, why: Inner { n: 2 } }");
  EXPECT_EQ(stuck.number("to"), static_cast<std::uint64_t>(Colour::Blue));
  ASSERT_NE(stuck.payload<Inner>(), nullptr);
  EXPECT_EQ(stuck.payload<Inner>()->n, 2);
  EXPECT_EQ(SwitchError::counted(Colour::Blue, 3).debug(), "Counted { colour: Blue, times: 3 }");
  // Differs from stuck in one number only, and the next line in the payload only.
  EXPECT_NE(stuck, SwitchError::stuck(Colour::Red, Colour::Red, Inner{2}));
  EXPECT_NE(stuck, SwitchError::stuck(Colour::Red, Colour::Blue, Inner{3}));
  EXPECT_EQ(stuck, SwitchError::stuck(Colour::Red, Colour::Blue, Inner{2}));
}

TEST(ErrorFamily, ThreeTextsInARecord) {
  class Hops : public ErrorFamily<Hops, SampleKind> {
   public:
    static Hops of(std::string a, std::string b, std::string c) {
      // Kind::Plain has the value 0 and so selects the single row, whose name Hops is what gets
      // printed.
      return {Kind::Plain, ErrorTexts{std::move(a), std::move(b), std::move(c)}};
    }
    static std::span<const ErrorVariant> variants() {
      static constexpr ErrorVariant kVariants[] = {{"Hops", {}, {"first", "second", "third"}}};
      return kVariants;
    }

   private:
    using ErrorFamily::ErrorFamily;
  };
  const Hops hops = Hops::of("a", "b", "c");
  EXPECT_EQ(hops.debug(), "Hops { first: \"a\", second: \"b\", third: \"c\" }");
  EXPECT_EQ(hops.text("third"), "c");
}

}  // namespace
}  // namespace velt::base
