#pragma once
// A command runner for tests: records every command it is asked to run and
// answers from a script (exit code 0 and no output unless told otherwise).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velt/platform/command_runner.hpp"

namespace velt::tun::testing {

struct RecordedCommand {
  platform::Command command;
  platform::OutputMode mode;
};

using Reply = std::optional<base::Result<platform::CommandOutcome, base::IoError>>;

class ScriptedRunner final : public platform::CommandRunner {
 public:
  using Answer = std::function<Reply(const platform::Command&, std::size_t call)>;

  // `answer` may return nothing to take the default outcome (exit 0, no output).
  void script(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  base::Result<platform::CommandOutcome, base::IoError> run(const platform::Command& command,
                                                            platform::OutputMode mode) override {
    Answer answer;
    std::size_t call;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({command, mode});
      call = calls_.size() - 1;
      answer = answer_;
    }
    if (answer) {
      if (auto a = answer(command, call)) return std::move(*a);
    }
    return platform::CommandOutcome{};
  }

  std::vector<RecordedCommand> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls as joined command texts.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.command.joined());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<RecordedCommand> calls_;
};

inline base::Result<platform::CommandOutcome, base::IoError> exits(int code, std::string output = {}) {
  return platform::CommandOutcome{code, std::move(output)};
}

inline base::Result<platform::CommandOutcome, base::IoError> cannot_start(int os_error) {
  return base::err(base::IoError::from_os(os_error));
}

}  // namespace velt::tun::testing
