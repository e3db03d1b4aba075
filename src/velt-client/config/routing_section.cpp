// Readers of the `routing` table, its rules and their actions.
#include <array>

#include "sections.hpp"

namespace velt::client::config {

namespace {

using routing::ActionConfig;
using routing::RoutingConfig;
using routing::RuleConfig;

// An action without upstream is accepted and keeps the record's default. kind is read as free
// text, so an unfamiliar word is not refused at this stage.
constexpr FieldSpec<ActionConfig> kActionFields[] = {
    required_field<&ActionConfig::kind, read_string>("kind"),
    field<&ActionConfig::upstream, read_string>("upstream"),
};
// refuse_extra_elements keeps its default of false, so surplus elements in the array form are
// ignored, unlike in the native JSON schemas.
constexpr RecordSchema<ActionConfig> kActionSpec{
    "struct ActionConfig", kActionFields};

constexpr FieldSpec<RuleConfig> kRuleFields[] = {
    field<&RuleConfig::match_domain_exact, read_list<read_string>>("match_domain_exact"),
    field<&RuleConfig::match_domain_suffix, read_list<read_string>>("match_domain_suffix"),
    field<&RuleConfig::match_cidr, read_list<read_string>>("match_cidr"),
    field<&RuleConfig::match_port, read_list<read_u16>>("match_port"),
    field<&RuleConfig::match_process_name, read_list<read_string>>("match_process_name"),
    field<&RuleConfig::match_geosite, read_list<read_string>>("match_geosite"),
    field<&RuleConfig::match_geoip, read_list<read_string>>("match_geoip"),
    required_field<&RuleConfig::action, read_action_config>("action"),
};
constexpr RecordSchema<RuleConfig> kRuleSpec{"struct RuleConfig", kRuleFields};

// The nested readers are declared in sections.hpp, which lets this table name them before their
// definitions below.
constexpr FieldSpec<RoutingConfig> kRoutingFields[] = {
    required_field<&RoutingConfig::default_action, read_action_config>("default_action"),
    field<&RoutingConfig::rules, read_list<read_rule_config>>("rules"),
    field<&RoutingConfig::strict, read_bool>("strict"),
    field<&RoutingConfig::geosite_files, read_list<read_path>>("geosite_files"),
    field<&RoutingConfig::geoip_db_path, read_string>("geoip_db_path"),
    field<&RoutingConfig::adblock_hash_files, read_list<read_path>>("adblock_hash_files"),
};
constexpr RecordSchema<RoutingConfig> kRoutingSpec{
    "struct RoutingConfig", kRoutingFields};

}  // namespace

ReadResult<ActionConfig> read_action_config(const Value& v) { return read_record(v, kActionSpec); }
ReadResult<RuleConfig> read_rule_config(const Value& v) { return read_record(v, kRuleSpec); }
// Lists add no index to an error's path: a bad kind inside a rule arrives with the keys rules,
// action, kind, and only the span tells which rule it was.
ReadResult<RoutingConfig> read_routing_config(const Value& v) {
  return read_record(v, kRoutingSpec);
}

}  // namespace velt::client::config
