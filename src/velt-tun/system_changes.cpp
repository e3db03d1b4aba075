#include "velt/tun/system_changes.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace velt::tun {
namespace {

struct Registry {
  std::mutex mu;
  ChangeToken next = 1;
  std::map<ChangeToken, std::function<void()>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ChangeToken register_system_change(std::function<void()> undo) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const ChangeToken token = r.next++;
  r.entries.emplace(token, std::move(undo));
  return token;
}

std::function<void()> take_system_change(ChangeToken token) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.entries.find(token);
  if (it == r.entries.end()) return {};
  auto undo = std::move(it->second);
  r.entries.erase(it);
  return undo;
}

std::size_t release_all_system_changes() {
  std::vector<std::function<void()>> undo;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) undo.push_back(std::move(it->second));
    r.entries.clear();
  }
  for (auto& u : undo) u();
  return undo.size();
}

std::size_t live_system_changes() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

}  // namespace velt::tun
