#pragma once
// The GeoIP country database (MaxMind DB format, GeoIP2 Country records).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velt/base/result.hpp"
#include "velt/net/ip_addr.hpp"

namespace velt::routing {

class GeoipDatabase {
 public:
  GeoipDatabase(GeoipDatabase&&) noexcept;
  GeoipDatabase& operator=(GeoipDatabase&&) noexcept;
  ~GeoipDatabase();

  const std::string& path() const { return path_; }

  // Opens the database at `path`. Fails with "IoError: {}" when the file
  // cannot be read, "InvalidDatabaseError: Could not find MaxMind DB
  // metadata in file." when it has no metadata marker, or the reader's own
  // text for any other fault.
  static base::Result<GeoipDatabase, std::string> open(std::string_view path);

  // The upper-cased `country.iso_code` of the address's record, or nothing
  // when the address is not listed or anything about the record is wrong.
  std::optional<std::string> country_code(const net::Ipv4Octets& addr) const;
  std::optional<std::string> country_code(const net::Ipv6Octets& addr) const;

 private:
  struct Handle;
  GeoipDatabase(std::string path, std::unique_ptr<Handle> handle);
  std::optional<std::string> lookup(const void* sockaddr) const;

  std::string path_;
  std::unique_ptr<Handle> handle_;
};

inline base::Result<GeoipDatabase, std::string> open_geoip_database(std::string_view path) {
  return GeoipDatabase::open(path);
}

inline std::optional<std::string> geoip_country_code(const GeoipDatabase& db,
                                                     const net::Ipv4Octets& addr) {
  return db.country_code(addr);
}
inline std::optional<std::string> geoip_country_code(const GeoipDatabase& db,
                                                     const net::Ipv6Octets& addr) {
  return db.country_code(addr);
}

}  // namespace velt::routing
