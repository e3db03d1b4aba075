// Readers of the `routing` table, its rules and their actions.
#include <array>

#include "config/sections.hpp"

namespace velt::client::config {

namespace {

using routing::ActionConfig;
using routing::RoutingConfig;
using routing::RuleConfig;

constexpr std::array<std::string_view, 2> kActionNames = {"kind", "upstream"};
constexpr std::array<FieldSpec<ActionConfig>, 2> kActionFields = {
    required_field<&ActionConfig::kind, read_string>("kind"),
    field<&ActionConfig::upstream, read_string>("upstream"),
};
constexpr RecordSchema<ActionConfig> kActionSpec{
    "struct ActionConfig", "struct ActionConfig with 2 elements", kActionFields, kActionNames};

constexpr std::array<std::string_view, 8> kRuleNames = {
    "match_domain_exact", "match_domain_suffix", "match_cidr",   "match_port",
    "match_process_name", "match_geosite",       "match_geoip",  "action"};
constexpr std::array<FieldSpec<RuleConfig>, 8> kRuleFields = {
    field<&RuleConfig::match_domain_exact, read_list<read_string>>("match_domain_exact"),
    field<&RuleConfig::match_domain_suffix, read_list<read_string>>("match_domain_suffix"),
    field<&RuleConfig::match_cidr, read_list<read_string>>("match_cidr"),
    field<&RuleConfig::match_port, read_list<read_u16>>("match_port"),
    field<&RuleConfig::match_process_name, read_list<read_string>>("match_process_name"),
    field<&RuleConfig::match_geosite, read_list<read_string>>("match_geosite"),
    field<&RuleConfig::match_geoip, read_list<read_string>>("match_geoip"),
    required_field<&RuleConfig::action, read_action_config>("action"),
};
constexpr RecordSchema<RuleConfig> kRuleSpec{"struct RuleConfig", "struct RuleConfig with 8 elements",
                                           kRuleFields, kRuleNames};

constexpr std::array<std::string_view, 6> kRoutingNames = {
    "default_action", "rules", "strict", "geosite_files", "geoip_db_path", "adblock_hash_files"};
constexpr std::array<FieldSpec<RoutingConfig>, 6> kRoutingFields = {
    required_field<&RoutingConfig::default_action, read_action_config>("default_action"),
    field<&RoutingConfig::rules, read_list<read_rule_config>>("rules"),
    field<&RoutingConfig::strict, read_bool>("strict"),
    field<&RoutingConfig::geosite_files, read_list<read_path>>("geosite_files"),
    field<&RoutingConfig::geoip_db_path, read_string>("geoip_db_path"),
    field<&RoutingConfig::adblock_hash_files, read_list<read_path>>("adblock_hash_files"),
};
constexpr RecordSchema<RoutingConfig> kRoutingSpec{
    "struct RoutingConfig", "struct RoutingConfig with 6 elements", kRoutingFields, kRoutingNames};

}  // namespace

ReadResult<ActionConfig> read_action_config(const Value& v) { return read_record(v, kActionSpec); }
ReadResult<RuleConfig> read_rule_config(const Value& v) { return read_record(v, kRuleSpec); }
ReadResult<RoutingConfig> read_routing_config(const Value& v) {
  return read_record(v, kRoutingSpec);
}

}  // namespace velt::client::config
