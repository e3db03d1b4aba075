// The production tunnel operations of the proxy handlers: the upstream pools'
// stream openers.

#include "tunnel_ops.hpp"

#include <memory>
#include <utility>

namespace velt::client {

// The openers capture copies of the configuration and table handles, so they hold no reference to
// `shared` itself.
InboundTunnelOps upstream_tunnel_ops(const InboundShared& shared) {
  InboundTunnelOps ops;
  // A plain lambda that returns the opener's awaitable; as a coroutine, its suspended frame would
  // depend on captures stored in the closure.
  ops.open = [config = shared.config, upstreams = shared.upstream_table](base::Bytes request, std::string label,
                                                                      std::string upstream) {
    return open_tunnel_stream(std::move(request), std::move(label), std::move(upstream), *upstreams, *config);
  };
  ops.open_dedicated = [config = shared.config, upstreams = shared.upstream_table](base::Bytes request, std::string label,
                                                                                std::string upstream) {
    return open_dedicated_tunnel_stream(std::move(request), std::move(label), std::move(upstream), *upstreams,
                                        *config);
  };
  // Looks the pool up at the call, before an awaitable exists: an unknown id throws
  // std::out_of_range there and never becomes a TunnelOpenError.
  ops.open_on = [upstreams = shared.upstream_table](std::string upstream, base::Bytes request, std::string label) {
    // The caller only names upstreams that have a pool.
    return open_stream_with_retry(upstreams->at(upstream), std::move(request), std::move(label));
  };
  // The stream is borrowed, so the caller keeps it alive until the wait ends.
  ops.first_frame = [](veil::MuxStream& stream, bool long_wait) { return recv_first_frame_timed(stream, long_wait); };
  return ops;
}

}  // namespace velt::client
