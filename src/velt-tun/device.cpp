#include "velt/tun/device.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velt/base/task_end.hpp"
#include "velt/base/output.hpp"
#include "velt/base/worker_threads.hpp"
#include "velt/tun/segment_batch.hpp"

namespace velt::tun {

namespace {

// Receive attempts in a row before the reader waits on the events.
constexpr int kReceiveTries = 5;

}  // namespace

std::size_t writer_lane_count(std::size_t concurrent_senders, unsigned processors) {
  return std::clamp<std::size_t>(std::min<std::size_t>(concurrent_senders, processors / 2), 1, kMaxWriterLanes);
}

asio::awaitable<bool> send_packet(PacketSender& lane, TunPacket packet) {
  // Without suspending while there is room.
  auto offered = lane.try_send_keep(std::move(packet));
  if (offered) co_return false;
  auto [why, kept] = std::move(offered).error();
  if (why == base::TrySendError::Closed) co_return true;
  auto [ec] = co_await lane.async_send(std::move(kept), asio::experimental::as_tuple(asio::use_awaitable));
  co_return static_cast<bool>(ec);
}

std::string_view open_label_text(OpenLabel label) {
  switch (label) {
    case OpenLabel::CreatedFresh:
      return "created-fresh";
    case OpenLabel::ReusedLeftover:
      return "reused-leftover";
    case OpenLabel::Created:
      return "created";
    case OpenLabel::ReusedAfterCreateFailed:
      return "reused-after-create-failed";
  }
  return "created";
}

std::string driver_version_line(const platform::DriverVersion& version, std::string_view interface_name,
                                OpenLabel label) {
  if (version.version != 0) {
    return fmt::format("velt-tun: wintun driver version {}.{}; adapter `{}` {}", version.version >> 16,
                       version.version & 0xFFFFu, interface_name, open_label_text(label));
  }
  return fmt::format("velt-tun: wintun driver version unavailable ({}); adapter `{}` {}",
                     version.error_text.empty() ? std::string("No error") : version.error_text, interface_name,
                     open_label_text(label));
}

// --- thread handles ---------------------------------------------------------

struct ThreadHandle::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
};

ThreadHandle::ThreadHandle() : state_(std::make_shared<State>()) {}

bool ThreadHandle::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

bool ThreadHandle::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->done; });
}

void ThreadHandle::mark_finished() const {
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
}

// --- the device ---------------------------------------------------------------

TunDevice::TunDevice(std::shared_ptr<platform::PacketSession> s, ThreadHandle r, ThreadHandle w, TunPacketIo i)
    : reader(std::move(r)), writer(std::move(w)), io(std::move(i)), session(std::move(s)) {}

void TunDevice::release() {
  io.lanes.clear();
  io.inbound.reset();
  session.reset();
}

// --- the threads ----------------------------------------------------------------

void adapter_reader_loop(std::shared_ptr<platform::PacketSession> session, PacketSender inbound) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    bool got = false;
    for (int tries = 0; tries < kReceiveTries && !got;) {
      switch (session->try_receive(buffer)) {
        case platform::PacketReceive::Packet:
          got = true;
          break;
        case platform::PacketReceive::Empty:
          ++tries;
          break;
        case platform::PacketReceive::Failed:
          return;
      }
    }
    if (!got) {
      if (session->wait_readable() != platform::PacketWait::Readable) return;
      continue;
    }
    // Full or closed: the packet is dropped without a word. The buffer goes
    // with the packet; the next receive fills one taken back from an
    // earlier packet.
    (void)inbound.try_send(TunPacket::take(buffer));
  }
}

asio::awaitable<void> adapter_writer_loop(std::shared_ptr<platform::PacketSession> session, PacketReceiver lane) {
  std::vector<TunPacket> batch;
  batch.reserve(kSendBatch);
  for (;;) {
    // Every packet already queued (up to a batch), then wait for the next.
    for (auto ready = lane.try_receive(); ready; ready = lane.try_receive()) {
      batch.push_back(std::move(*ready));
      if (batch.size() == kSendBatch) {
        // A packet the adapter cannot take is dropped.
        (void)send_packet_batch(*session, batch);
        batch.clear();
      }
    }
    if (!batch.empty()) {
      (void)send_packet_batch(*session, batch);
      batch.clear();
    }
    auto [ec, packet] = co_await lane.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !packet) co_return;
    batch.push_back(std::move(*packet));
  }
}

namespace {

// One lane's writer, holding `running` (shared by every lane's) until it
// ends or is dropped with its scheduler.
asio::awaitable<void> writer_lane(std::shared_ptr<platform::PacketSession> session, PacketReceiver lane,
                                  std::shared_ptr<void> running) {
  (void)running;
  co_await adapter_writer_loop(std::move(session), std::move(lane));
}

}  // namespace

// --- opening ----------------------------------------------------------------------

namespace {

struct Obtained {
  std::shared_ptr<platform::PacketAdapter> adapter;
  OpenLabel label;
};

// The failure of the last open attempt, with why the create attempt before
// it failed: that is the reason worth reading (no adapter of the name exists,
// and making one was refused, e.g. without elevation).
std::string open_failure(std::string open_error, const std::string& create_error) {
  return open_error + " (create attempt: " + create_error + ")";
}

base::Result<Obtained, std::string> obtain_adapter(platform::PacketDriver& driver, std::string_view name,
                                                   bool create_first) {
  if (create_first) {
    auto created = driver.create_adapter(name);
    if (created) return Obtained{std::move(*created), OpenLabel::CreatedFresh};
    auto opened = driver.open_adapter(name);
    if (!opened) return base::err(open_failure(std::move(opened).error(), created.error()));
    return Obtained{std::move(*opened), OpenLabel::ReusedAfterCreateFailed};
  }
  if (auto opened = driver.open_adapter(name)) return Obtained{std::move(*opened), OpenLabel::ReusedLeftover};
  auto created = driver.create_adapter(name);
  if (created) return Obtained{std::move(*created), OpenLabel::Created};
  auto reopened = driver.open_adapter(name);
  if (!reopened) return base::err(open_failure(std::move(reopened).error(), created.error()));
  return Obtained{std::move(*reopened), OpenLabel::ReusedAfterCreateFailed};
}

}  // namespace

base::Result<TunDevice, DeviceError> open_adapter_device(platform::PacketDriver& driver,
                                                        std::string_view interface_name, bool create_first,
                                                        const asio::any_io_executor& writers, unsigned processors) {
  auto obtained = obtain_adapter(driver, interface_name, create_first);
  if (!obtained) return base::err(DeviceError::open_adapter(std::move(obtained).error()));
  base::out_line(driver_version_line(driver.running_driver_version(), interface_name, obtained->label));

  auto session = obtained->adapter->start_session();
  if (!session) return base::err(DeviceError::start_session(std::move(session).error()));
  const std::uint32_t interface_index = obtained->adapter->interface_index();
  obtained->adapter.reset();

  auto [inbound_tx, inbound_rx] = packet_channel();
  if (processors == 0) processors = std::thread::hardware_concurrency();
  const std::size_t lane_count = writer_lane_count((*session)->concurrent_senders(), processors);
  std::vector<PacketSender> lanes;
  std::vector<PacketReceiver> lane_receivers;
  for (std::size_t i = 0; i < lane_count; ++i) {
    auto [tx, rx] = packet_channel();
    lanes.push_back(std::move(tx));
    lane_receivers.push_back(std::move(rx));
  }
  ThreadHandle reader;
  ThreadHandle writer;
  try {
    std::thread([s = *session, tx = std::move(inbound_tx), reader]() mutable {
      platform::name_current_thread("velt-wintun-rx");
      adapter_reader_loop(std::move(s), std::move(tx));
      reader.mark_finished();
    }).detach();
  } catch (const std::system_error& e) {
    return base::err(DeviceError::start_thread(e.code().message()));
  }
  // The writers run on the schedulers of `writers`' worker set, each lane
  // on the next of the adapter's turn, so the kernel's receive work for
  // their packets runs on as many processors. The writer handle is marked
  // once the last of them has ended (or was dropped with its scheduler).
  const std::shared_ptr<void> running(nullptr, [writer](void*) { writer.mark_finished(); });
  for (PacketReceiver& rx : lane_receivers) {
    asio::co_spawn(base::next_home(writers, base::Resident::Adapter), writer_lane(*session, std::move(rx), running),
                   base::report_unexpected_end_of("adapter writer task"));
  }
  TunDevice device(std::move(*session), std::move(reader), std::move(writer),
                   TunPacketIo{std::move(lanes), std::move(inbound_rx)});
  device.label = obtained->label;
  device.interface_index = interface_index;
  return device;
}

base::Result<TunDevice, DeviceError> open_adapter_device(std::string_view interface_name, bool create_first,
                                                        const asio::any_io_executor& writers) {
  auto driver = platform::load_packet_driver();
  if (!driver) return base::err(DeviceError::load_driver(std::move(driver).error()));
  return open_adapter_device(**driver, interface_name, create_first, writers);
}

}  // namespace velt::tun
