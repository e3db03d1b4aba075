/*
 * Checks country lookups in MaxMind DB files that are generated for each test in a temporary
 * folder. Most fixtures are first queried through the reference reader, so that a wrong fixture is
 * told apart from a wrong answer of our own reader, and then opened and asked for country codes.
 * The cases cover the record sizes, IPv4 addresses inside an IPv6 tree, IPv4-only trees, a damaged
 * record, and the error text for files that cannot be opened.
 */
#include "velt/routing/geoip.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "routing_fixtures.hpp"
#include "velt/net/ip_text.hpp"

namespace velt::routing {
namespace {

using testing::TempDir;

// The result is dereferenced unchecked, here and in v6, so the text must be a valid address.
net::Ipv4Octets v4(const char* text) { return *net::parse_ipv4(text); }
net::Ipv6Octets v6(const char* text) { return *net::parse_ipv6(text); }

constexpr const char* kNetworks =
    "1.0.0.0/8=de 1.2.3.0/24=us 10.20.0.0/16=Gb 2001:db8::/32=jp 2001:db8:ff::/48=fr "
    "5.0.0.0/8=@noiso 7.0.0.0/8=@nocountry 9.0.0.0/8=@intiso";

struct Lookup {
  const char* ip;
  const char* reference;  // what mmdblookup prints for country iso_code
  // What our reader must return. An absent network, an entry without a code and a code stored as a
  // number all come out as no value, although the reference tells them apart.
  std::optional<std::string> code;
};

// The same addresses are looked up with mmdblookup, which vouches for the
// fixture, and with our reader.
const Lookup kLookups[] = {
    {"1.2.3.4", "\"us\" <utf8_string>", "US"},
    {"1.200.0.1", "\"de\" <utf8_string>", "DE"},
    {"10.20.30.40", "\"Gb\" <utf8_string>", "GB"},
    {"2001:db8::1", "\"jp\" <utf8_string>", "JP"},
    {"2001:db8:ff:1::1", "\"fr\" <utf8_string>", "FR"},
    {"8.8.8.8", "Could not find an entry for this IP address (8.8.8.8)", std::nullopt},
    {"2001:db9::1", "Could not find an entry for this IP address (2001:db9::1)", std::nullopt},
    {"5.1.1.1", "Got an error looking up the entry data", std::nullopt},
    {"7.1.1.1", "Got an error looking up the entry data", std::nullopt},
    {"9.1.1.1", "840 <uint32>", std::nullopt},
};

// IPv4 is tried first. Other text must be valid IPv6, since that result is dereferenced without a
// check.
std::optional<std::string> ours(const GeoipDatabase& db, const char* ip) {
  if (const auto a = net::parse_ipv4(ip)) return db.country_code(*a);
  return db.country_code(*net::parse_ipv6(ip));
}

class GeoipRecordSizes : public ::testing::TestWithParam<int> {};

TEST_P(GeoipRecordSizes, CountryCodesMatchTheReferenceReader) {
  TempDir dir;
  const auto path = testing::write_mmdb(
      dir, "country.mmdb", "--record-size " + std::to_string(GetParam()) + " " + kNetworks);
  // A failed open must end the test here, because the loop below dereferences db.
  auto db = open_geoip_database(path.string());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->path(), path.string());
  for (const auto& l : kLookups) {
    testing::expect_reference(path, l.ip, l.reference, true);
    EXPECT_EQ(ours(*db, l.ip), l.code) << l.ip;
  }
}

// The record size is the width in bits of one tree pointer. At 28 bits the two records of a node
// share a byte, so the sizes need different unpacking and one passing size says little about the
// others.
INSTANTIATE_TEST_SUITE_P(AllRecordSizes, GeoipRecordSizes, ::testing::Values(24, 28, 32));

TEST(Geoip, Ipv4AddressesInAnIpv6Tree) {
  TempDir dir;
  // With the alias, ::ffff:a.b.c.d leads to the IPv4 subtree; the IPv4
  // subtree itself sits at ::/96.
  const auto aliased =
      testing::write_mmdb(dir, "aliased.mmdb", "--alias-ipv4-mapped 1.2.3.0/24=us");
  const auto plain = testing::write_mmdb(dir, "plain.mmdb", "1.2.3.0/24=us");
  testing::expect_reference(aliased, "::ffff:1.2.3.4", "\"us\" <utf8_string>");
  testing::expect_reference(plain, "::1.2.3.4", "\"us\" <utf8_string>");
  testing::expect_reference(plain, "::ffff:1.2.3.4",
                            "Could not find an entry for this IP address (::ffff:1.2.3.4)");

  auto a = open_geoip_database(aliased.string());
  auto p = open_geoip_database(plain.string());
  ASSERT_TRUE(a && p);
  EXPECT_EQ(a->country_code(v4("1.2.3.4")), "US");
  EXPECT_EQ(a->country_code(v6("::ffff:1.2.3.4")), "US");
  EXPECT_EQ(p->country_code(v4("1.2.3.4")), "US");
  EXPECT_EQ(p->country_code(v6("::1.2.3.4")), "US");
  // The mapped address is walked as it stands and not folded to IPv4, so without the alias it
  // finds nothing.
  EXPECT_EQ(p->country_code(v6("::ffff:1.2.3.4")), std::nullopt);
}

TEST(Geoip, Ipv4OnlyDatabase) {
  TempDir dir;
  const auto path = testing::write_mmdb(dir, "v4.mmdb", "--ip-version 4 10.0.0.0/8=nl");
  testing::expect_reference(path, "10.9.9.9", "\"nl\" <utf8_string>");
  auto db = open_geoip_database(path.string());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->country_code(v4("10.9.9.9")), "NL");
  EXPECT_EQ(db->country_code(v4("11.0.0.1")), std::nullopt);
  // An IPv6 address cannot be looked up in an IPv4 tree: no country.
  EXPECT_EQ(db->country_code(v6("::10.9.9.9")), std::nullopt);
}

TEST(Geoip, CorruptSearchTreeRecordGivesNoCountry) {
  TempDir dir;
  const auto path =
      testing::write_mmdb(dir, "corrupt.mmdb", "--corrupt 1.2.3.0/24 1.2.3.0/24=us 4.0.0.0/8=it");
  testing::expect_reference(path, "1.2.3.4", "Got an error from the maxminddb l", true);
  auto db = open_geoip_database(path.string());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->country_code(v4("1.2.3.4")), std::nullopt);
  EXPECT_EQ(db->country_code(v4("4.4.4.4")), "IT");
}

TEST(Geoip, OpenFailuresHaveTheirOwnTexts) {
  TempDir dir;
  const auto good = testing::write_mmdb(dir, "good.mmdb", "1.2.3.0/24=us");
  std::string good_bytes;
  {
    // Binary mode keeps Windows from translating bytes, so that offsets in the string are offsets
    // in the file.
    std::ifstream f(good, std::ios::binary);
    good_bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const auto no_marker = testing::write_mmdb(dir, "nomarker.mmdb", "--no-marker 1.2.3.0/24=us");
  const std::string marker = "\xAB\xCD\xEFMaxMind.com";
  // The last occurrence counts, since the metadata stands at the end of the file and the same
  // bytes could occur in the data before it. The truncated file below keeps the metadata whole but
  // just 8 bytes ahead of the marker.
  const std::size_t at = good_bytes.rfind(marker);
  ASSERT_NE(at, std::string::npos);
  // The marker followed by something that is not a metadata map.
  const auto bad_meta = dir.write("badmeta.mmdb", good_bytes.substr(0, at) + marker + "\x01\x02");
  // A tree that claims more nodes than the file holds: the tree is cut short.
  const auto truncated = dir.write("truncated.mmdb", good_bytes.substr(at - 8));

  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  // Failures to read and a missing marker carry a kind in front of the text; damaged metadata
  // gives the bare library text.
  const Case cases[] = {
      {dir.path() / "missing.mmdb", "IoError: " + velt::testing::not_found_display()},
      {dir.path(), "IoError: " + velt::testing::folder_read_display()},
      {dir.write("empty.mmdb", ""),
       "InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      {dir.write("text.mmdb", "this is not a database\n"),
       "InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      {no_marker, "InvalidDatabaseError: Could not find MaxMind DB metadata in file."},
      {bad_meta,
       "The MaxMind DB file's data section contains bad data (unknown data type or corrupt "
       "data)"},
      {truncated, "The MaxMind DB file contains invalid metadata"},
  };
  for (const auto& c : cases) {
    auto db = open_geoip_database(c.path.string());
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error(), c.reason) << c.path;
  }
}

}  // namespace
}  // namespace velt::routing
