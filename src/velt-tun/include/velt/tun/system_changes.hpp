#pragma once
// A process-wide list of the undo actions of live guards (host routes, the
// adapter's route plan). Each guard registers its undo when it installs
// something and takes it back when it is released; whoever takes an entry
// runs it, so every change is undone exactly once. Exit paths call
// `release_all_system_changes` so that nothing stays in the system when the
// process ends without unwinding its guards.

#include <cstdint>
#include <functional>

namespace velt::tun {

using ChangeToken = std::uint64_t;

// Registers `undo`; the token is never 0.
ChangeToken register_system_change(std::function<void()> undo);
// Takes the entry out and returns its undo, or an empty function when it was
// already taken (by its guard or by `release_all_system_changes`).
std::function<void()> take_system_change(ChangeToken token);
// Takes every entry out and runs the undo actions, newest first. Returns how
// many ran.
std::size_t release_all_system_changes();
// How many entries are registered.
std::size_t live_system_changes();

}  // namespace velt::tun
