// Readers of the optional `[dns]` and `[tun]` sections.
#include <array>

#include "sections.hpp"

namespace velt::client::config {

namespace {

// No row is required, so an empty [dns] table is accepted and yields the defaults of DnsConfig.
// The reader in a row has to suit its member's type: read_u32 goes with the 32-bit
// fake_ip_ttl_secs, and the optional strings use the same read_string as the plain ones.
constexpr FieldSpec<DnsConfig> kDnsFields[] = {
    field<&DnsConfig::listen, read_string>("listen"),
    field<&DnsConfig::upstream_direct, read_string>("upstream_direct"),
    field<&DnsConfig::upstream_proxy, read_string>("upstream_proxy"),
    field<&DnsConfig::fake_ip_capacity, read_usize>("fake_ip_capacity"),
    field<&DnsConfig::fake_ip_ttl_secs, read_u32>("fake_ip_ttl_secs"),
    field<&DnsConfig::fake_direct, read_bool>("fake_direct"),
    field<&DnsConfig::split_direct_real_dns, read_bool>("split_direct_real_dns"),
    field<&DnsConfig::geo_local_suffixes, read_list<read_string>>("geo_local_suffixes"),
    field<&DnsConfig::upstream_geo_local, read_string>("upstream_geo_local"),
};
constexpr RecordSchema<DnsConfig> kDnsSpec{"struct DnsConfig", kDnsFields};

// read_list turns a reader of one element into a reader of a vector, so dns_servers has its
// elements read by read_ip_addr, while address stays unparsed text here.
constexpr FieldSpec<TunConfig> kTunFields[] = {
    field<&TunConfig::enabled, read_bool>("enabled"),
    field<&TunConfig::interface_name, read_string>("interface_name"),
    field<&TunConfig::address, read_string>("address"),
    field<&TunConfig::mtu, read_u16>("mtu"),
    field<&TunConfig::bypass_routes, read_list<read_string>>("bypass_routes"),
    field<&TunConfig::dns_servers, read_list<read_ip_addr>>("dns_servers"),
    field<&TunConfig::split_direct, read_bool>("split_direct"),
};
constexpr RecordSchema<TunConfig> kTunSpec{"struct TunConfig", kTunFields};

}  // namespace

// Named as the reader of the dns row in VELT_CLIENT_SETTINGS, through which the top-level record
// reaches it.
ReadResult<DnsConfig> read_dns_config(const Value& v) { return read_record(v, kDnsSpec); }
ReadResult<TunConfig> read_tun_config(const Value& v) { return read_record(v, kTunSpec); }

}  // namespace velt::client::config
