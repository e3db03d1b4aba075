#pragma once
// The `routing` section of the client configuration as read from the file:
// texts exactly as written, lists in file order with repeats. Nothing here is
// interpreted; the rule-set compiler gives the values their meaning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velt::routing {

// What to do with a destination: `kind` is "direct", "proxy", "chain" or
// "block" once compiled; `upstream` names the upstream of proxy and chain.
struct ActionConfig {
  std::string kind;
  std::optional<std::string> upstream;

  bool operator==(const ActionConfig&) const = default;
};

// One entry of `rules`.
struct RuleConfig {
  std::vector<std::string> match_domain_exact;
  std::vector<std::string> match_domain_suffix;
  std::vector<std::string> match_cidr;
  std::vector<std::uint16_t> match_port;
  std::vector<std::string> match_process_name;
  std::vector<std::string> match_geosite;
  std::vector<std::string> match_geoip;
  ActionConfig action;

  bool operator==(const RuleConfig&) const = default;
};

// The `routing` table.
struct RoutingConfig {
  ActionConfig default_action;
  std::vector<RuleConfig> rules;
  bool strict = false;
  std::vector<std::filesystem::path> geosite_files;
  std::optional<std::string> geoip_db_path;
  std::vector<std::filesystem::path> adblock_hash_files;

  bool operator==(const RoutingConfig&) const = default;
};

}  // namespace velt::routing
