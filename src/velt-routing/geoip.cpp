/*
 * Finds the country code of an IP address in a MaxMind DB file. Opening checks the file, maps it
 * through libmaxminddb and gives the result to an object that owns it until destroyed. The IPv4
 * and IPv6 queries each wrap the raw octets in a socket address and share one lookup, which gives
 * an upper-case code or nothing.
 */
#include "velt/routing/geoip.hpp"

#include <maxminddb.h>  // brings the socket address types on Windows
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "file_bytes.hpp"
#include "velt/base/file.hpp"
#include "velt/base/text.hpp"

namespace velt::routing {

// Ties MMDB_close to the lifetime of the owner. A move of GeoipDatabase passes on the pointer, so
// a moved-from object has no handle and must not be queried.
struct GeoipDatabase::Handle {
  MMDB_s mmdb{};
  ~Handle() { MMDB_close(&mmdb); }
};

GeoipDatabase::GeoipDatabase(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Handle to delete
// it.
GeoipDatabase::GeoipDatabase(GeoipDatabase&&) noexcept = default;
GeoipDatabase& GeoipDatabase::operator=(GeoipDatabase&&) noexcept = default;
GeoipDatabase::~GeoipDatabase() = default;

namespace {

// The marker that starts the metadata section at the end of the file.
constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";

}  // namespace

base::Result<GeoipDatabase, std::string> GeoipDatabase::open(std::string_view path) {
  const std::string p(path);
  // Read the file first: the read error and the missing-marker case each
  // have their own message, which the reader library would not tell apart.
  const auto bytes = detail::read_whole_file(base::path_from_utf8(p));
  if (!bytes) return base::err(fmt::format("IoError: {}", bytes.error().display()));
  if (bytes->rfind(kMetadataMarker) == std::string::npos) {
    return base::err(
        std::string("InvalidDatabaseError: Could not find MaxMind DB metadata in file."));
  }
  auto handle = std::make_unique<Handle>();
  const int status = MMDB_open(p.c_str(), MMDB_MODE_MMAP, &handle->mmdb);
  if (status != MMDB_SUCCESS) {
    // MMDB_open leaves nothing to close on failure.
    handle->mmdb = MMDB_s{};
    std::string reason = MMDB_strerror(status);
    // Gives a failure inside the library the same prefix as a failed read above.
    if (status == MMDB_IO_ERROR) reason = fmt::format("IoError: {}", reason);
    return base::err(std::move(reason));
  }
  return GeoipDatabase(p, std::move(handle));
}

std::optional<std::string> GeoipDatabase::lookup(const void* sa) const {
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&handle_->mmdb, static_cast<const struct sockaddr*>(sa), &mmdb_error);
  // An IPv6 address asked of an IPv4-only database sets the error and ends here, as does an
  // address without an entry.
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) {
    return std::nullopt;
  }
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The string points into the mapped file and has no terminating zero, so its length must come
  // from data_size.
  return base::ascii_uppercase(std::string_view(data.utf8_string, data.data_size));
}

std::optional<std::string> GeoipDatabase::country_code(const net::Ipv4Octets& addr) const {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // sin_addr is in network byte order, so the octets are copied as they stand.
  std::memcpy(&sin.sin_addr, addr.data(), addr.size());
  return lookup(&sin);
}

std::optional<std::string> GeoipDatabase::country_code(const net::Ipv6Octets& addr) const {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, addr.data(), addr.size());
  return lookup(&sin6);
}

}  // namespace velt::routing
