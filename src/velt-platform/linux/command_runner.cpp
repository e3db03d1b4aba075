// Linux backend of the command runner: posix_spawn with an argument vector,
// standard input from /dev/null, output drained through pipes with poll.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "velt/platform/command_runner.hpp"
#include "velt/platform/system_commands.hpp"

// Runs one system program to its end and returns its exit code and, in Keep mode, its standard
// output. A call resolves the name to a path, describes the child's descriptors, spawns it, drains
// both pipes and only then waits for it. That order matters: a child whose pipe is full blocks in
// its write, so waiting first could hang both sides. The pipes and file actions belong to the
// call, so the shared runner carries nothing from one run to the next.
extern char** environ;

namespace velt::platform {
namespace {

// System programs are taken from these folders only, never from PATH.
constexpr std::array<const char*, 4> kProgramFolders = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// A name with a slash is used as it stands; otherwise the first folder holding an executable of
// that name wins, so "ip" in both /usr/sbin and /sbin gives /usr/sbin/ip. An empty result means
// not found, which run() reports as ENOENT.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const char* folder : kProgramFolders) {
    std::string path = std::string(folder) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void close_both() {
    close_write();
    if (read >= 0) ::close(read);
    read = -1;
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child, which sees just the copies dup2
  // puts on 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

// Reads both pipes to their ends; `keep` receives the first one's bytes.
bool drain(Pipe& out, Pipe& err, std::string* keep, int& error) {
  std::array<char, 4096> buf;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone may report POLLHUP without POLLIN, so any event leads to a
      // read, which then returns 0 for the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error = errno;
        return false;
      }
      if (got == 0) {
        // poll skips an entry with a negative descriptor, so the finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open;
      } else if (i == 0 && keep != nullptr) {
        keep->append(buf.data(), static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

class PosixCommandRunner final : public CommandRunner {
 public:
  base::Result<CommandOutcome, base::IoError> run(const Command& command, OutputMode mode) override {
    const std::string path = program_path(command.program);
    if (path.empty()) return base::err(base::IoError::from_os(ENOENT));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    Pipe out, err;
    const bool capture = mode != OutputMode::Inherit;
    if (capture) {
      if (!open_pipe(out) || !open_pipe(err)) return base::err(base::IoError::from_os(errno));
      ::posix_spawn_file_actions_adddup2(actions.get(), out.write, 1);
      ::posix_spawn_file_actions_adddup2(actions.get(), err.write, 2);
    }

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) return base::err(base::IoError::from_os(rc));

    CommandOutcome outcome;
    int read_error = 0;
    bool drained = true;
    if (capture) {
      // While this process holds a write end, the pipe never reaches its end and drain would not
      // return.
      out.close_write();
      err.close_write();
      drained = drain(out, err, mode == OutputMode::Keep ? &outcome.output : nullptr, read_error);
      // A failed read still lets the child finish: closing the pipes ends its writes.
      out.close_both();
      err.close_both();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return base::err(base::IoError::from_os(errno));
    }
    // Reported only after the child has been reaped, so a read failure leaves no zombie.
    if (!drained) return base::err(base::IoError::from_os(read_error));
    if (WIFEXITED(status)) {
      outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Death by a signal becomes a negative code: SIGKILL (9) gives -9, apart from the exit codes
      // 0 to 255.
      outcome.exit_code = -WTERMSIG(status);
    }
    return outcome;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static PosixCommandRunner runner;
  return runner;
}

const SystemCommands& native_system_commands() { return linux_commands(); }

}  // namespace velt::platform
