// Readers of the optional `[dns]` and `[tun]` sections.
#include <array>

#include "config/sections.hpp"

namespace velt::client::config {

namespace {

constexpr std::array<std::string_view, 9> kDnsNames = {
    "listen",           "upstream_direct",       "upstream_proxy",
    "fake_ip_capacity", "fake_ip_ttl_secs",      "fake_direct",
    "split_direct_real_dns", "geo_local_suffixes", "upstream_geo_local"};
constexpr std::array<FieldSpec<DnsConfig>, 9> kDnsFields = {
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
constexpr RecordSchema<DnsConfig> kDnsSpec{"struct DnsConfig", "struct DnsConfig with 9 elements",
                                         kDnsFields, kDnsNames};

constexpr std::array<std::string_view, 7> kTunNames = {
    "enabled", "interface_name", "address", "mtu", "bypass_routes", "dns_servers", "split_direct"};
constexpr std::array<FieldSpec<TunConfig>, 7> kTunFields = {
    field<&TunConfig::enabled, read_bool>("enabled"),
    field<&TunConfig::interface_name, read_string>("interface_name"),
    field<&TunConfig::address, read_string>("address"),
    field<&TunConfig::mtu, read_u16>("mtu"),
    field<&TunConfig::bypass_routes, read_list<read_string>>("bypass_routes"),
    field<&TunConfig::dns_servers, read_list<read_ip_addr>>("dns_servers"),
    field<&TunConfig::split_direct, read_bool>("split_direct"),
};
constexpr RecordSchema<TunConfig> kTunSpec{"struct TunConfig", "struct TunConfig with 7 elements",
                                         kTunFields, kTunNames};

}  // namespace

ReadResult<DnsConfig> read_dns_config(const Value& v) { return read_record(v, kDnsSpec); }
ReadResult<TunConfig> read_tun_config(const Value& v) { return read_record(v, kTunSpec); }

}  // namespace velt::client::config
