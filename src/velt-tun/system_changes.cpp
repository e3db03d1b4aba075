/*
 * Keeps one process-wide table of undo callbacks for system changes and hands each callback out
 * once, either to a caller presenting its token or to the release that empties the table. Installs
 * and removals count as work under way while their ChangeWork is active. A release refuses new
 * installs, waits a limited time for that count to reach zero, then takes the callbacks. One mutex
 * guards this state, and callbacks run without it, so they can use the registry themselves.
 */
#include "velt/tun/system_changes.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace velt::tun {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable idle;
  ChangeToken next = 1;
  std::map<ChangeToken, std::function<void()>> entries;
  std::size_t under_way = 0;
  bool releasing = false;  // installs are refused
  bool released = false;   // the entries were taken: registrations are undone at once
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ChangeWork& ChangeWork::operator=(ChangeWork&& other) noexcept {
  if (this != &other) {
    finish();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

// Clearing `active_` first makes a second call do nothing, so each active ChangeWork lowers the
// count once.
void ChangeWork::finish() {
  if (!active_) return;
  active_ = false;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (--r.under_way == 0) r.idle.notify_all();
}

ChangeWork begin_system_change_install() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.releasing) return ChangeWork();
  ++r.under_way;
  return ChangeWork(true);
}

// Unlike an install, a removal is admitted during a release, which then waits for it too.
ChangeWork begin_system_change_removal() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.under_way;
  return ChangeWork(true);
}

ChangeToken register_system_change(std::function<void()> undo) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (!r.released) {
      const ChangeToken token = r.next++;
      r.entries.emplace(token, std::move(undo));
      return token;
    }
  }
  // An install that outlasted the release's patience ends here: its undo runs on the calling
  // thread. Tokens start at 1, so the returned 0 matches no entry.
  undo();
  return 0;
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

std::size_t release_all_system_changes(std::chrono::milliseconds patience) {
  // A second release (a console closed while Ctrl-C's release runs) returns
  // only once the first has undone everything: the process may end as soon
  // as either returns.
  static std::mutex releasing;
  std::lock_guard one_at_a_time(releasing);
  std::vector<std::function<void()>> undo;
  {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.releasing = true;
    // The result is ignored: after a timeout the release goes on without the late work.
    r.idle.wait_for(lock, patience, [&] { return r.under_way == 0; });
    // Tokens grow with registration, so walking backwards undoes the newest first: 3, 2, 1.
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) undo.push_back(std::move(it->second));
    r.entries.clear();
    r.released = true;
  }
  for (auto& u : undo) u();
  return undo.size();
}

void reopen_system_changes() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.releasing = false;
  r.released = false;
}

bool system_changes_releasing() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.releasing;
}

std::size_t live_system_changes() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

}  // namespace velt::tun
