#pragma once
// A process-wide list of the undo actions of live guards (host routes, the
// adapter's route plan). Each guard registers its undo when it installs
// something and takes it back when it is released; whoever takes an entry
// runs it, so every change is undone exactly once. Exit paths call
// `release_all_system_changes` so that nothing stays in the system when the
// process ends without unwinding its guards.
//
// Work that changes the system (a route command and the registration of its
// undo) is marked as under way while it runs. Release waits for the work
// under way, refuses new installs from then on and undoes at once anything
// registered after it began, so a change made while the process is
// releasing cannot outlive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace velt::tun {

using ChangeToken = std::uint64_t;

// Work on system changes under way while it lives. Empty (false) when
// release has begun and the work is an install, which must then not start.
class ChangeWork {
 public:
  ChangeWork() = default;
  ChangeWork(ChangeWork&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ChangeWork& operator=(ChangeWork&& other) noexcept;
  ChangeWork(const ChangeWork&) = delete;
  ChangeWork& operator=(const ChangeWork&) = delete;
  ~ChangeWork() { finish(); }

  explicit operator bool() const { return active_; }
  void finish();

 private:
  friend ChangeWork begin_system_change_install();
  friend ChangeWork begin_system_change_removal();
  explicit ChangeWork(bool active) : active_(active) {}
  bool active_ = false;
};

// Marks an install as under way; empty once release has begun.
ChangeWork begin_system_change_install();
// Marks a removal as under way; never refused.
ChangeWork begin_system_change_removal();

// Registers `undo`; the token is never 0. Once release has taken the
// entries, `undo` runs at once instead and the token is 0 (nothing
// registered).
ChangeToken register_system_change(std::function<void()> undo);
// Takes the entry out and returns its undo, or an empty function when it was
// already taken (by its guard or by `release_all_system_changes`).
std::function<void()> take_system_change(ChangeToken token);
// Begins the release: waits (up to `patience`) for the work under way to
// end, then takes every entry out and runs the undo actions, newest first.
// From here on installs are refused. Returns how many ran. A release that
// begins while another runs waits for that one to end first.
std::size_t release_all_system_changes(std::chrono::milliseconds patience = std::chrono::seconds(15));
// Accepts installs again after a release (a process that goes on, as tests do).
void reopen_system_changes();
// True from the start of a release until installs are accepted again: an
// install failing now may have been refused for that alone.
bool system_changes_releasing();
// How many entries are registered.
std::size_t live_system_changes();

// One registered undo action, run when the guard is released or destroyed
// unless `release_all_system_changes` has taken it first.
class UndoGuard {
 public:
  UndoGuard() = default;
  explicit UndoGuard(std::function<void()> undo) : token_(register_system_change(std::move(undo))) {}
  UndoGuard(UndoGuard&& other) noexcept : token_(std::exchange(other.token_, 0)) {}
  UndoGuard& operator=(UndoGuard&& other) noexcept {
    if (this != &other) {
      release();
      token_ = std::exchange(other.token_, 0);
    }
    return *this;
  }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;
  ~UndoGuard() { release(); }

  void release() {
    if (token_ == 0) return;
    if (auto undo = take_system_change(std::exchange(token_, 0))) undo();
  }

 private:
  ChangeToken token_ = 0;
};

}  // namespace velt::tun
