#pragma once
// Targets inside the fake-IP range, as applications reach them after a fake
// DNS answer, turned back into the names they stand for.

#include <optional>

#include "velt/dns/fake_ip_pool.hpp"
#include "velt/net/target_addr.hpp"

namespace velt::client {

// An IPv4 target inside 198.18.0.0/15 becomes the name the pool recorded for
// it, screened as a client's own name is (`screen_target_name`); nothing when
// the pool never assigned that address or the name holds a control
// character. Any other target comes back unchanged.
std::optional<net::TargetAddr> restore_fake_ip_target(const net::TargetAddr& target, const dns::FakeIpPool& pool);

}  // namespace velt::client
