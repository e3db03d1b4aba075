/*
 * Pins both text forms of RuleSetError, the display message and the debug form, for errors built
 * through its factory functions. A table pairs each error with the two exact strings expected of
 * it, and a single loop compares them. Changing a word, a quote mark or the order of fields in
 * either form therefore fails here.
 */
#include "velt/routing/rule_set_error.hpp"

#include <gtest/gtest.h>

namespace velt::routing {
namespace {

using K = RuleSetError::Kind;

TEST(RuleSetError, MessagesAndDebugForms) {
  struct Case {
    // Built together with the row, so the factory call and its two expected strings sit side by
    // side.
    RuleSetError error;
    const char* display;
    const char* debug;
  };
  // The debug form follows what the factory stored: of() prints the bare kind, with_text() adds
  // quoted text, and a path or reason turns it into named fields. Values are printed as given.
  // Rule index 4 reads `#4` in one form and EmptyRule(4) in the other, with no shift between them,
  // and " usa" keeps its leading space.
  const Case cases[] = {
      {RuleSetError::with_text(K::UnknownActionKind, "Direct"),
       "routing: unknown action kind `Direct`", "UnknownActionKind(\"Direct\")"},
      {RuleSetError::of(K::MissingUpstream), "routing: proxy/chain action without `upstream`",
       "MissingUpstream"},
      {RuleSetError::of(K::UnexpectedUpstream),
       "routing: `upstream` only applies to proxy/chain actions", "UnexpectedUpstream"},
      {RuleSetError::with_text(K::UnknownUpstream, "hk"), "routing: unknown upstream `hk`",
       "UnknownUpstream(\"hk\")"},
      {RuleSetError::with_text(K::InvalidCidr, "10.0.0.0/33"),
       "routing: invalid CIDR `10.0.0.0/33`", "InvalidCidr(\"10.0.0.0/33\")"},
      {RuleSetError::invalid_port(0), "routing: invalid port `0` (expected 1..65535)",
       "InvalidPort(0)"},
      {RuleSetError::at_rule(K::EmptyRule, 4), "routing: rule #4 declares no match_* fields",
       "EmptyRule(4)"},
      {RuleSetError::at_rule(K::UnreachableRule, 3, "CIDR `10.1.0.0/16` already claimed"),
       "routing: rule #3 is unreachable: CIDR `10.1.0.0/16` already claimed",
       "UnreachableRule { index: 3, reason: \"CIDR `10.1.0.0/16` already claimed\" }"},
      {RuleSetError::file(K::GeositeLoad, "lists/ads.txt", "duplicate tag `ads`"),
       "routing: failed to load geosite `lists/ads.txt`: duplicate tag `ads`",
       "GeositeLoad { path: \"lists/ads.txt\", reason: \"duplicate tag `ads`\" }"},
      {RuleSetError::with_text(K::UnknownGeositeTag, "Ads"),
       "routing: match_geosite references unknown tag `Ads`", "UnknownGeositeTag(\"Ads\")"},
      {RuleSetError::file(K::GeoipLoad, "c.mmdb", "IoError: x"),
       "routing: failed to load geoip `c.mmdb`: IoError: x",
       "GeoipLoad { path: \"c.mmdb\", reason: \"IoError: x\" }"},
      {RuleSetError::of(K::GeoipWithoutDatabase),
       "routing: match_geoip used but `geoip_db_path` is not set", "GeoipWithoutDatabase"},
      {RuleSetError::with_text(K::InvalidCountryCode, " usa"),
       "routing: invalid ISO 3166-1 country code ` usa` (expected two letters)",
       "InvalidCountryCode(\" usa\")"},
      {RuleSetError::file(K::AdblockLoad, "a.bin", "invalid length 12 (must be a multiple of 8)"),
       "routing: failed to load adblock hash file `a.bin`: invalid length 12 (must be a multiple "
       "of 8)",
       "AdblockLoad { path: \"a.bin\", reason: \"invalid length 12 (must be a multiple of 8)\" }"},
  };
  // EXPECT rather than ASSERT, so one wrong string does not hide mismatches in later rows.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace velt::routing
