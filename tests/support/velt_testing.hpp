#pragma once
// Shared helpers for tests: running a coroutine body on an io_context with a
// watchdog, yielding, and temporary directories.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "velt/base/io_error.hpp"

namespace velt::testing {

using namespace std::chrono_literals;

// Runs the coroutine made by `body` on an io_context served by `threads`
// threads, until the body has finished and the context has no work left.
// A body that throws fails the test with the exception's text. When that has
// not happened within `timeout`, the test fails and the context is stopped,
// so a hang shows up as a failure instead of a stuck test program.
// Returns true when the body finished without an exception.
//
// `body` is kept alive until the context has stopped, so a lambda body may
// capture by reference or by value.
inline bool run_async_test(unsigned threads, std::chrono::milliseconds timeout,
                           std::function<asio::awaitable<void>()> body) {
  if (threads == 0) threads = 1;
  asio::io_context ctx(static_cast<int>(threads));
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    failure = e;
    finished.store(true);
  });

  std::mutex mu;
  std::condition_variable cv;
  unsigned stopped = 0;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      ctx.run();
      std::lock_guard lock(mu);
      ++stopped;
      cv.notify_all();
    });
  }
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, timeout, [&] { return stopped == threads; });
  }
  if (!in_time) {
    ADD_FAILURE() << "watchdog: the test body " << (finished.load() ? "finished but work remained" : "did not finish")
                  << " within " << timeout.count() << " ms; stopping the io_context";
    ctx.stop();
  }
  for (auto& t : pool) t.join();
  if (in_time && !finished.load()) {
    ADD_FAILURE() << "the test body never finished (it waits on something that nothing will complete)";
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test body threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the test body threw a non-standard exception";
    }
  }
  return in_time && finished.load() && !failure;
}

// Lets other ready handlers run before continuing.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Yields until `done()` holds, for at most `limit` of real time; false if it
// never did. The bound is time, not a number of rounds, so a loaded machine
// that runs other work between the rounds does not end the wait early.
inline asio::awaitable<bool> yield_until(std::function<bool()> done,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return done();
    co_await yield_now();
  }
  co_return true;
}

// A coroutine started at once on `ex` (unlike co_spawn(..., use_awaitable),
// which starts only when awaited), and later joined.
template <typename T>
class Spawned {
 public:
  bool done() const { return st_->done.load(); }

  // Waits (by yielding, for at most `limit` of real time) for the coroutine
  // and returns its result or rethrows its exception.
  asio::awaitable<T> join(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // (The predicate is a named local: g++ 12 mishandles lambda temporaries
    // inside a co_await condition.)
    std::function<bool()> finished = [st = st_] { return st->done.load(); };
    const bool ok = co_await yield_until(finished, limit);
    if (!ok) throw std::runtime_error("joined coroutine did not finish");
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*st_->value);
  }

  struct Value {};
  struct State {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, Value, T>> value;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

template <typename Executor, typename T>
Spawned<T> spawn(const Executor& ex, asio::awaitable<T> a) {
  Spawned<T> s;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(a), [st = s.st_](std::exception_ptr e) {
      st->error = e;
      st->done.store(true);
    });
  } else {
    asio::co_spawn(ex, std::move(a), [st = s.st_](std::exception_ptr e, T v) {
      st->error = e;
      if (!e) st->value.emplace(std::move(v));
      st->done.store(true);
    });
  }
  return s;
}

// A scheduler run by a thread of its own for as long as the object lives:
// where a test puts tasks that the code under test starts on an executor it
// is given (an adapter's writer tasks). Going away stops it and drops what
// is still pending there.
class RunningContext {
 public:
  RunningContext() : thread_([this] { context_.run(); }) {}
  ~RunningContext() {
    keep_.reset();
    context_.stop();
    thread_.join();
  }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_{context_.get_executor()};
  std::thread thread_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: random names until one can be created (create_directory
    // is false for a name that exists).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("velt-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no fresh temporary directory");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "velt-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = buf.data();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` inside the directory and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, removes) an environment variable of this process.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// Makes blocking receives on `socket` (an Asio socket) give up after
// `seconds`.
template <typename Socket>
void set_receive_timeout(Socket& socket, int seconds) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// The system's text of OS error `code` as an IoError shows it: `linux_text`,
// checked as written, on Linux; the system's own words on Windows.
inline std::string os_text(int code, const char* linux_text) {
#ifdef _WIN32
  (void)linux_text;
  return base::IoError::from_os(code).message();
#else
  (void)code;
  return linux_text;
#endif
}

// The display form of an OS error as an IoError shows it: `linux_text` with
// `linux_code`, checked as written, on Linux; error `windows_code` in the
// system's own words on Windows.
inline std::string os_display(int windows_code, int linux_code, const char* linux_text) {
#ifdef _WIN32
  (void)linux_code;
  (void)linux_text;
  return base::IoError::from_os(windows_code).display();
#else
  (void)windows_code;
  return std::string(linux_text) + " (os error " + std::to_string(linux_code) + ")";
#endif
}

// The display form of the error opening a missing file gets: ENOENT on
// Linux, ERROR_FILE_NOT_FOUND (the same number) on Windows.
inline std::string not_found_display() { return os_display(2, 2, "No such file or directory"); }

// The display form of the error reading a folder as a file gets: EISDIR on
// Linux; Windows refuses to open a folder as a file with
// ERROR_ACCESS_DENIED (5).
inline std::string folder_read_display() { return os_display(5, 21, "Is a directory"); }

// The system's text of the error a datagram larger than the read buffer
// gets, as an IoError shows it: EMSGSIZE on Linux, WSAEMSGSIZE (10040) on
// Windows.
inline std::string message_too_long_text() { return os_display(10040, 90, "Message too long"); }

}  // namespace velt::testing

// Assertions for coroutine test bodies (gtest's ASSERT_* use `return`).
#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
#define CO_ASSERT_EQ(a, b)          \
  do {                              \
    EXPECT_EQ(a, b);                \
    if (!((a) == (b))) co_return;   \
  } while (0)
