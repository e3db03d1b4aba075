// What the reactor's registrations keep resident after a burst of
// connections has closed, with the program's stand-in for Asio's object pool
// (velt-reactor-pool-bench) and with Asio's own (velt-reactor-pool-bench-asio,
// the same source built without the stand-in).
//
// Opens COUNT socket pairs on one io_context (each end is a registration
// with its reactor) and gives each end a 16 KiB buffer allocated right after
// it, as a connection's read buffer is; then closes every socket, frees every
// buffer and hands free heap memory back to the system, as the client does
// after a burst. Prints one JSON object: the RSS (KiB) before, with the pairs
// open and after, and what is kept after ("after" - "before").
//
//   velt-reactor-pool-bench [COUNT]      (default 1000)

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

namespace {

constexpr std::size_t kBufferBytes = 16 * 1024;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Two descriptors a pair: the soft limit goes up to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct End {
  std::unique_ptr<asio::local::stream_protocol::socket> socket;
  std::unique_ptr<char[]> buffer;
};

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
    return 2;
  }
  raise_descriptor_limit();
  asio::io_context ctx;
  {
    // One pair first: the reactor and its first block exist before "before".
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
  }
  ::malloc_trim(0);
  const long before = rss_kib();

  std::vector<End> ends;
  ends.reserve(static_cast<std::size_t>(2 * count));
  for (long i = 0; i < count; ++i) {
    End a{std::make_unique<asio::local::stream_protocol::socket>(ctx), nullptr};
    End b{std::make_unique<asio::local::stream_protocol::socket>(ctx), nullptr};
    std::error_code ec;
    asio::local::connect_pair(*a.socket, *b.socket, ec);
    if (ec) {
      std::fprintf(stderr, "pair %ld: %s\n", i + 1, ec.message().c_str());
      return 1;
    }
    for (End* e : {&a, &b}) {
      e->buffer = std::make_unique<char[]>(kBufferBytes);
      std::memset(e->buffer.get(), 1, kBufferBytes);  // resident, as a used buffer is
    }
    ends.push_back(std::move(a));
    ends.push_back(std::move(b));
  }
  const long open = rss_kib();

  for (End& e : ends) e.socket->close();
  ends.clear();
  ends.shrink_to_fit();
  ::malloc_trim(0);
  const long after = rss_kib();

  std::printf("{\"pool\":\"%s\",\"pairs\":%ld,\"rss_before_kib\":%ld,\"rss_open_kib\":%ld,\"rss_after_kib\":%ld,"
              "\"kept_after_kib\":%ld}\n",
#ifdef VELT_ASIO_OWN_POOL
              "asio",
#else
              "blocks",
#endif
              count, before, open, after, after - before);
  return 0;
}
