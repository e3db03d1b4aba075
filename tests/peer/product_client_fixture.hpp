#pragma once
// The product's own client pieces against the test upstream: the camouflaged
// TLS handshake (shade_tls_connect), the auth record written on the
// resulting stream, and the multiplexer over it. Nothing of the upstream
// establishment is used; the tests do its steps by hand.

#include <string>

#include <velt/veil/auth_record.hpp>
#include <velt/veil/protocol_labels.hpp>
#include <velt/veil/shade_tls_connect.hpp>

#include "mux_client_fixture.hpp"
#include "real_clock.hpp"

namespace velt::peer::testing {

// The parameters a client of `server` uses: the server's authority and the
// leaf's name in standard mode, its public key in reality mode.
inline veil::ShadeTlsConnectParams product_tls_params(const TestUpstream& server, asio::ip::tcp::socket sock) {
  veil::ShadeTlsConnectParams p(std::move(sock));
  p.server_name = "test.local";
  p.exporter_label = base::Bytes(veil::kExporterLabel.begin(), veil::kExporterLabel.end());
  p.exporter_context = base::Bytes(veil::kExporterContext.begin(), veil::kExporterContext.end());
  if (server.options().mode == TlsMode::Reality) {
    p.reality = true;
    p.reality_public_key = server.reality_public_key();
  } else {
    p.verify_certificate = true;
    p.trusted_certificates = std::vector<base::Bytes>{server.chain().ca_der};
  }
  return p;
}

inline asio::awaitable<base::Result<veil::TlsHandshakeOutcome, std::string>> product_handshake(
    const TestUpstream& server) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), server.port()}, use_tuple);
  if (cec) co_return base::err("connect: " + cec.message());
  auto outcome = co_await veil::shade_tls_connect(product_tls_params(server, std::move(sock)));
  if (!outcome.ok()) co_return base::err(outcome.error().display());
  co_return std::move(*outcome);
}

// Handshake, auth record, multiplexer.
inline asio::awaitable<base::Result<ClientLink, std::string>> connect_product_link(const TestUpstream& server,
                                                                                  const veil::Uuid& uuid) {
  auto hs = co_await product_handshake(server);
  if (!hs.ok()) co_return base::err("handshake: " + hs.error());
  if (!hs->exporter || hs->exporter->span().size() != 32) co_return base::err(std::string("no exporter value"));
  base::Bytes exporter(hs->exporter->span().begin(), hs->exporter->span().end());
  const auto record = veil::encode_auth_record(uuid, std::span<const std::uint8_t, 32>(exporter.data(), 32));
  auto wrote = co_await hs->stream.write(record);
  if (!wrote.ok() || *wrote != record.size()) co_return base::err(std::string("auth record not taken"));
  auto flushed = co_await hs->stream.flush();
  if (!flushed.ok()) co_return base::err("auth record: " + flushed.error().display());
  veil::MuxOptions mo;
  mo.max_streams = 64;
  mo.clock = &velt::testing::real_clock();
  auto mux = veil::MuxDispatcher::create(co_await asio::this_coro::executor, std::move(hs->stream), mo);
  co_return ClientLink{std::move(mux), std::move(exporter)};
}

}  // namespace velt::peer::testing
