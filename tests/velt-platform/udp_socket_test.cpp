// Every UDP socket of the program is opened through one function, which on
// Windows turns off the reports of ICMP port-unreachable and time-exceeded
// messages; a receive after a send to a closed port still gets the next
// datagram.

#include "velt/platform/udp_socket.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velt::platform {
namespace {

using asio::ip::udp;

const auto kLoopback = asio::ip::address_v4::loopback();

TEST(UdpSocket, ASendToAClosedPortDoesNotFailTheNextReceive) {
  asio::io_context ctx;
  // A port nobody listens on: bound once, then closed.
  std::uint16_t closed_port = 0;
  {
    udp::socket gone(ctx, udp::endpoint(kLoopback, 0));
    closed_port = gone.local_endpoint().port();
  }
  udp::socket socket(ctx);
  std::error_code ec;
  open_udp_socket(socket, udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(socket.is_open());
  socket.bind(udp::endpoint(kLoopback, 0), ec);
  ASSERT_FALSE(ec) << ec.message();

  const std::array<char, 4> probe{'p', 'i', 'n', 'g'};
  socket.send_to(asio::buffer(probe), udp::endpoint(kLoopback, closed_port), 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  udp::socket peer(ctx, udp::endpoint(kLoopback, 0));
  const std::array<char, 2> reply{'o', 'k'};
  peer.send_to(asio::buffer(reply), socket.local_endpoint());

  // Where the report is left on, this receive fails with a connection
  // reset (WSAECONNRESET) instead of taking the peer's datagram.
  std::array<char, 16> got{};
  udp::endpoint from;
  const std::size_t n = socket.receive_from(asio::buffer(got), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(got.data(), n), "ok");
  EXPECT_EQ(from, peer.local_endpoint());
}

TEST(UdpSocket, OpensTheFamilyAsked) {
  asio::io_context ctx;
  udp::socket socket(ctx);
  std::error_code ec;
  open_udp_socket(socket, udp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  socket.bind(udp::endpoint(kLoopback, 0), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(socket.local_endpoint().address().is_v4());
}

#if defined(VELT_SOURCE_DIR) && !defined(_WIN32)
// A call `.open(` or `->open(` whose arguments (up to the statement's end)
// name UDP.
bool opens_udp(const std::string& line) {
  for (const std::string_view call : {".open(", "->open("}) {
    for (std::size_t at = line.find(call); at != std::string::npos; at = line.find(call, at + 1)) {
      const std::size_t args = at + call.size();
      const std::size_t end = line.find(';', args);
      if (line.substr(args, end == std::string::npos ? std::string::npos : end - args).find("udp") !=
          std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// No source opens a UDP socket by itself: an Asio open whose protocol
// names UDP, or a Windows socket of type SOCK_DGRAM that is not handed to
// ignore_udp_unreachable_reports, would miss the Windows settings.
TEST(UdpSocket, EveryUdpSocketOfTheProgramIsOpenedThroughTheOneFunction) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(VELT_SOURCE_DIR) / "src";
  std::vector<std::string> bypassing;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    ++files;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t line_no = 0;
    std::string line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
      ++line_no;
      if (opens_udp(line) && rel != "velt-platform/udp_socket.cpp") {
        bypassing.push_back(rel + ":" + std::to_string(line_no) + ": " + line);
      }
    }
    const bool windows = rel.find("/windows/") != std::string::npos;
    if (windows && text.find("SOCK_DGRAM") != std::string::npos &&
        text.find("ignore_udp_unreachable_reports(") == std::string::npos) {
      bypassing.push_back(rel + ": a SOCK_DGRAM socket without ignore_udp_unreachable_reports");
    }
  }
  EXPECT_GT(files, 100u) << "the sources were not found under " << src;
  EXPECT_TRUE(bypassing.empty()) << ::testing::PrintToString(bypassing);
}
#endif

}  // namespace
}  // namespace velt::platform
