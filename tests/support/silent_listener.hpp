#pragma once
// A loopback listener whose accept queue is full: the system drops further
// SYNs to it, so a connect to it waits as one to an address that never
// answers does.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

namespace velt::testing {

struct SilentListener {
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
  explicit SilentListener(asio::any_io_executor ex) : acceptor(ex), filler(ex) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
};

}  // namespace velt::testing
