/*
 * Runs the tunnel device's opening logic and its packet reader and writers against an in-memory
 * driver. ScriptedDriver hands out a FakeAdapter, which hands out the one FakeSession the test
 * also holds, so a test can offer packets, watch sends and count releases from outside the device.
 * The session's mutex and condition variable join the test thread to the reader and writers, and
 * tests wait on observed state instead of sleeping. Tests copy the reader or writer handle before
 * releasing or replacing a device, then use the copy to see that task end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "captured_output.hpp"
#include "velt/tun/device.hpp"
#include "velt_testing.hpp"

namespace velt::tun {
namespace {

using namespace std::chrono_literals;

// A session fed by the test: packets offered are handed to the reader, which
// waits when there are none; sent packets are recorded.
class FakeSession final : public platform::PacketSession {
 public:
  platform::PacketReceive try_receive(std::vector<std::uint8_t>& packet) override {
    std::lock_guard lock(mu_);
    // Tested before the queue, so a failure wins over packets still pending.
    if (fail_) return platform::PacketReceive::Failed;
    if (pending_.empty()) {
      // Counted so a test can see that the reader polls before it settles into a wait.
      ++empty_tries_;
      cv_.notify_all();
      return platform::PacketReceive::Empty;
    }
    packet = std::move(pending_.front());
    pending_.pop_front();
    ++delivered_;
    cv_.notify_all();
    return platform::PacketReceive::Packet;
  }
  platform::PacketWait wait_readable() override {
    std::unique_lock lock(mu_);
    // Set under the lock, so wait_drained sees the reader either fully parked or not at all.
    in_wait_ = true;
    cv_.notify_all();
    // A failure also ends the wait. It is reported as Readable below, which sends the reader back
    // to try_receive, where it meets Failed.
    cv_.wait(lock, [&] { return shutdown_ || !pending_.empty() || fail_; });
    in_wait_ = false;
    // Shutdown wins over pending packets and is used up here: one signal ends one wait.
    if (shutdown_) {
      shutdown_ = false;
      return platform::PacketWait::Shutdown;
    }
    return platform::PacketWait::Readable;
  }
  bool send(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    // The span only borrows the caller's bytes, so the record needs its own copy.
    sent_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return true;
  }
  void signal_shutdown() override {
    std::lock_guard lock(mu_);
    // The flag stays set until a wait consumes it, so a signal sent while the reader is busy is
    // not lost.
    shutdown_ = true;
    cv_.notify_all();
  }
  void device_released() override {
    std::lock_guard lock(mu_);
    ++released_;
    // Stands for a backend whose reader stops on release. Without the flag the release is only
    // counted and the reader runs on.
    if (end_reader_on_release_) shutdown_ = true;
    cv_.notify_all();
  }

  void offer(std::size_t count, std::uint8_t tag) {
    std::lock_guard lock(mu_);
    // The last byte is the packet's position modulo 256, so packet 300 carries 44. The tag tells
    // one batch from another.
    for (std::size_t i = 0; i < count; ++i) pending_.push_back({0x45, tag, static_cast<std::uint8_t>(i)});
    cv_.notify_all();
  }
  // Waits until the offered packets have been taken and the reader waits again.
  bool wait_drained(std::size_t delivered_total) {
    std::unique_lock lock(mu_);
    // The total counts from the session's start, not from the last offer: after 40000 packets,
    // three more are awaited as 40003. The in_wait_ test matters because a packet taken from the
    // queue may not have reached the channel yet; once the reader waits again, it has been dealt
    // with. A stuck reader yields false after 20 seconds instead of hanging the test.
    return cv_.wait_for(lock, 20s, [&] { return delivered_ >= delivered_total && pending_.empty() && in_wait_; });
  }
  bool wait_sent(std::size_t n) {
    std::unique_lock lock(mu_);
    // Counts every send since the session began, like the total in wait_drained.
    return cv_.wait_for(lock, 20s, [&] { return sent_.size() >= n; });
  }
  std::vector<std::vector<std::uint8_t>> sent() {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can sort or compare it while writers go on sending.
    return sent_;
  }
  int released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  int empty_tries() {
    std::lock_guard lock(mu_);
    return empty_tries_;
  }
  // Takes no lock, unlike the setters used while packets flow, so call it before the device is
  // opened.
  void set_end_reader_on_release(bool v) { end_reader_on_release_ = v; }
  std::size_t concurrent_senders() const override { return concurrent_senders_; }
  // Also unlocked and meant for before the opening, when the number of writer lanes is settled.
  void set_concurrent_senders(std::size_t n) { concurrent_senders_ = n; }
  void fail_receives() {
    std::lock_guard lock(mu_);
    fail_ = true;
    cv_.notify_all();
  }

 private:
  // Guards the queues, counters and flags below, except for the two values set up before opening.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::vector<std::vector<std::uint8_t>> sent_;
  // Grows for the life of the session and is never reset.
  std::size_t delivered_ = 0;
  bool in_wait_ = false;
  int empty_tries_ = 0;
  int released_ = 0;
  bool shutdown_ = false;
  bool fail_ = false;
  bool end_reader_on_release_ = false;
  std::size_t concurrent_senders_ = 1;
};

class FakeAdapter final : public platform::PacketAdapter {
 public:
  FakeAdapter(std::shared_ptr<FakeSession> session, bool session_fails, std::uint32_t index)
      : session_(std::move(session)), session_fails_(session_fails), index_(index) {}
  base::Result<std::shared_ptr<platform::PacketSession>, std::string> start_session() override {
    if (session_fails_) return base::err(std::string("WintunStartSession failed"));
    // Hands out the shared session instead of a new one, so what the device does with it stays
    // visible to the test.
    return std::shared_ptr<platform::PacketSession>(session_);
  }
  std::uint32_t interface_index() const override { return index_; }

 private:
  std::shared_ptr<FakeSession> session_;
  bool session_fails_;
  std::uint32_t index_;
};

// Answers each open and create attempt from a script: true succeeds, false
// fails with "open#N" / "create#N".
class ScriptedDriver final : public platform::PacketDriver {
 public:
  // An attempt beyond the end of its script fails, so an empty list means that no such attempt can
  // succeed.
  ScriptedDriver(std::vector<bool> opens, std::vector<bool> creates, bool session_fails = false)
      : opens_(std::move(opens)), creates_(std::move(creates)), session_fails_(session_fails) {}

  base::Result<std::shared_ptr<platform::PacketAdapter>, std::string> open_adapter(std::string_view name) override {
    // Recorded before the outcome is known, so failed attempts appear in the call order too.
    calls.push_back("open " + std::string(name));
    std::size_t n = open_count_++;
    // The index counts from 0 and the text from 1: the second open reads opens_[1] and fails as
    // "open#2".
    if (n >= opens_.size() || !opens_[n]) return base::err("open#" + std::to_string(n + 1));
    return adapter();
  }
  base::Result<std::shared_ptr<platform::PacketAdapter>, std::string> create_adapter(std::string_view name) override {
    calls.push_back("create " + std::string(name));
    std::size_t n = create_count_++;
    if (n >= creates_.size() || !creates_[n]) return base::err("create#" + std::to_string(n + 1));
    return adapter();
  }
  platform::DriverVersion running_driver_version() override { return {0x0000000E, {}}; }

  // Opens and creates share one list, which is what lets a test check their order relative to each
  // other.
  std::vector<std::string> calls;
  // Exists before any adapter does, so a test can configure it ahead of the opening.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  // The interface index the adapter's open resolves.
  std::uint32_t index = 17;

 private:
  std::shared_ptr<platform::PacketAdapter> adapter() {
    return std::make_shared<FakeAdapter>(session, session_fails_, index);
  }
  std::vector<bool> opens_;
  std::vector<bool> creates_;
  std::size_t open_count_ = 0;
  std::size_t create_count_ = 0;
  bool session_fails_;
};

// Where the adapters' writer tasks run: a scheduler of the test program's
// own, as the program's are its workers.
asio::any_io_executor writers() {
  // Static, so the executor outlives the single test and writer tasks still have somewhere to run
  // while they finish.
  static velt::testing::RunningContext context;
  return context.executor();
}

TEST(OpenLabel, OpenOrCreateRule) {
  struct Case {
    bool create_first;
    std::vector<bool> opens;
    std::vector<bool> creates;
    std::optional<std::string> label;  // or the error
    std::string error;
    std::vector<std::string> calls;
  };
  // Opening first means open, create, then open once more; creating first means create, then open.
  // In the third row open#1 and create#1 fail and the second open succeeds, hence
  // "reused-after-create-failed". When everything fails, the message leads with the last open and
  // quotes the create attempt, so open#1 is not mentioned in the fourth row.
  const std::vector<Case> cases = {
      {false, {true}, {}, "reused-leftover", "", {"open velt0"}},
      {false, {false}, {true}, "created", "", {"open velt0", "create velt0"}},
      {false, {false, true}, {false}, "reused-after-create-failed", "", {"open velt0", "create velt0", "open velt0"}},
      {false, {false, false}, {false}, std::nullopt, "wintun: open#2 (create attempt: create#1)",
       {"open velt0", "create velt0", "open velt0"}},
      {true, {}, {true}, "created-fresh", "", {"create velt0"}},
      {true, {true}, {false}, "reused-after-create-failed", "", {"create velt0", "open velt0"}},
      {true, {false}, {false}, std::nullopt, "wintun: open#1 (create attempt: create#1)", {"create velt0", "open velt0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ScriptedDriver driver(c.opens, c.creates);
    // Lets the reader end on release; otherwise the wait for it below would run into its timeout.
    driver.session->set_end_reader_on_release(true);
    velt::testing::CapturedOutput capture;
    auto device = open_adapter_device(driver, "velt0", c.create_first, writers());
    std::string out = capture.out();
    EXPECT_EQ(driver.calls, c.calls) << "case " << i;
    if (c.label) {
      ASSERT_TRUE(device) << "case " << i << ": " << device.error().display();
      EXPECT_EQ(open_label_text(device->label), *c.label) << "case " << i;
      EXPECT_EQ(device->interface_index, 17u) << "case " << i << ": the index the adapter open resolved";
      EXPECT_EQ(out, "velt-tun: wintun driver version 0.14; adapter `velt0` " + *c.label + "\n") << "case " << i;
      // Copies of the handles, to be waited on after the device has been released.
      auto reader = device->reader;
      auto writer = device->writer;
      device->release();
      EXPECT_TRUE(reader.wait_finished(20s)) << "case " << i;
      EXPECT_TRUE(writer.wait_finished(20s)) << "case " << i;
    } else {
      ASSERT_FALSE(device) << "case " << i;
      // The kind is OpenAdapter even though a create attempt failed as well; that one shows only
      // in the text.
      EXPECT_EQ(device.error().kind(), DeviceError::Kind::OpenAdapter) << "case " << i;
      EXPECT_EQ(device.error().display(), c.error) << "case " << i;
      // The version line is printed for a successful opening only.
      EXPECT_EQ(out, "") << "case " << i;
    }
  }
}

TEST(OpenLabel, SessionFailureIsPrefixed) {
  // The adapter opens at the first attempt, so the failure can come only from starting the
  // session.
  ScriptedDriver driver({true}, {}, /*session_fails=*/true);
  velt::testing::CapturedOutput capture;
  auto device = open_adapter_device(driver, "velt0", false, writers());
  (void)capture.out();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), DeviceError::Kind::StartSession);
  EXPECT_EQ(device.error().display(), "wintun: WintunStartSession failed");
}

TEST(OpenLabel, DriverVersionLine) {
  // The upper 16 bits are the major number and the lower 16 the minor, in decimal: 0x0000000E
  // gives 0.14, and 0x00060001 below gives 6.1.
  EXPECT_EQ(driver_version_line({0x0000000E, {}}, "velt0", OpenLabel::Created),
            "velt-tun: wintun driver version 0.14; adapter `velt0` created");
  EXPECT_EQ(driver_version_line({0x00060001, {}}, "tun a", OpenLabel::ReusedLeftover),
            "velt-tun: wintun driver version 6.1; adapter `tun a` reused-leftover");
  // Version 0 counts as unavailable, and the accompanying text is shown in its place.
  EXPECT_EQ(driver_version_line({0, "The specified module could not be found."}, "velt0", OpenLabel::CreatedFresh),
            "velt-tun: wintun driver version unavailable (The specified module could not be found.); adapter `velt0` "
            "created-fresh");
  EXPECT_EQ(driver_version_line({0, ""}, "velt0", OpenLabel::ReusedAfterCreateFailed),
            "velt-tun: wintun driver version unavailable (No error); adapter `velt0` reused-after-create-failed");
}

// Keeps a share of the session next to the device, so a test can still inspect it once the device
// is moved or gone.
struct OpenedFake {
  std::shared_ptr<FakeSession> session;
  TunDevice device;
};

// With the defaults the device gets a single writer lane, which keeps sends in order.
OpenedFake open_fake(bool end_reader_on_release, std::size_t concurrent_senders = 1, unsigned processors = 0,
                     std::uint32_t index = 17) {
  ScriptedDriver driver({true}, {});
  driver.index = index;
  driver.session->set_end_reader_on_release(end_reader_on_release);
  driver.session->set_concurrent_senders(concurrent_senders);
  velt::testing::CapturedOutput capture;
  auto device = open_adapter_device(driver, "velt0", false, writers(), processors);
  (void)capture.out();
  // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
  // returns one.
  EXPECT_TRUE(device);
  // The driver is destroyed on return; the session lives on through shared ownership.
  return OpenedFake{driver.session, std::move(*device)};
}

// Start-up replaces a device with the recreated adapter's by assignment: every
// field comes along, the index above all (the routes name the interface by
// it), and only the replaced device's session hears of a release.
TEST(DeviceMoves, EveryFieldTravelsAndOnlyTheReplacedSessionIsReleased) {
  // The indexes differ from each other and from the default 17, so a field left behind would show.
  auto old_fake = open_fake(true, 1, 0, 11);
  auto new_fake = open_fake(true, 1, 0, 22);
  TunDevice& device = old_fake.device;
  // Taken now, because the assignment overwrites device.reader with the new device's handle.
  auto old_reader = device.reader;
  // Both fakes open as reused leftovers, so without this change the label check could not tell
  // whether the label moved.
  new_fake.device.label = OpenLabel::CreatedFresh;

  // Must release the session it replaces, or that session's reader would never end.
  device = std::move(new_fake.device);
  EXPECT_EQ(device.interface_index, 22u);
  EXPECT_EQ(device.label, OpenLabel::CreatedFresh);
  EXPECT_EQ(old_fake.session->released(), 1);
  EXPECT_EQ(new_fake.session->released(), 0);
  EXPECT_TRUE(old_reader.wait_finished(20s));
  ASSERT_TRUE(device.session);
  EXPECT_EQ(device.session.shared(), new_fake.session);
  // An emptied session marks a device as moved from, leaving it nothing to release.
  EXPECT_FALSE(new_fake.device.session);

  // A move-constructed device (a result handed on) keeps them as well, and
  // the device moved from releases nothing when it goes.
  std::optional<TunDevice> handed(std::move(device));
  EXPECT_EQ(handed->interface_index, 22u);
  // An explicit release on the moved-from device must not reach the session that now belongs to
  // handed.
  device.release();
  EXPECT_EQ(new_fake.session->released(), 0);

  // The new device still carries packets both ways.
  new_fake.session->offer(1, 7);
  ASSERT_TRUE(new_fake.session->wait_drained(1));
  auto got = handed->io.inbound.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes()[1], 7);
  auto writer = handed->writer;
  // Destroying the device releases its session without a call to release().
  handed.reset();
  EXPECT_EQ(new_fake.session->released(), 1);
  EXPECT_TRUE(writer.wait_finished(20s));
}

TEST(PacketThreads, ReaderDropsWhatDoesNotFitAndKeepsRunning) {
  auto fake = open_fake(true);
  // 40000 packets while nobody reads the inbound channel.
  fake.session->offer(40000, 1);
  ASSERT_TRUE(fake.session->wait_drained(40000));
  // The channel is full and the other 7232 of the 40000 packets were dropped, since the reader
  // does not wait for room.
  EXPECT_EQ(fake.device.io.inbound.len(), kPacketChannelCapacity);
  EXPECT_FALSE(fake.device.reader.finished());

  // The first 32768 were kept, in order.
  auto first = fake.device.io.inbound.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes()[1], 1);
  // Position 0 of the batch comes out first: when the channel is full the newcomers are lost, not
  // the oldest.
  EXPECT_EQ(first->bytes()[2], 0);
  // Empties the channel, so the three packets offered next fit and the length can be checked
  // exactly.
  while (fake.device.io.inbound.try_receive()) {
  }
  // Still reading: new packets arrive.
  fake.session->offer(3, 2);
  ASSERT_TRUE(fake.session->wait_drained(40003));
  EXPECT_EQ(fake.device.io.inbound.len(), 3u);
  auto next = fake.device.io.inbound.try_receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes()[1], 2);
  // Five empty tries before each wait.
  EXPECT_GE(fake.session->empty_tries(), 5);

  auto reader = fake.device.reader;
  fake.device.release();
  EXPECT_EQ(fake.session->released(), 1);
  EXPECT_TRUE(reader.wait_finished(20s));
}

TEST(PacketThreads, ReaderKeepsRunningWithoutReceiverUntilReceiveFails) {
  auto fake = open_fake(false);
  auto reader = fake.device.reader;
  // Drops the receiving end. The reader goes on taking packets from the session although they have
  // nowhere to go.
  fake.device.io.inbound.reset();
  fake.session->offer(10, 1);
  ASSERT_TRUE(fake.session->wait_drained(10));
  EXPECT_FALSE(reader.finished());
  fake.device.release();
  // This backend leaves the reader running after the release ...
  fake.session->offer(10, 1);
  ASSERT_TRUE(fake.session->wait_drained(20));
  EXPECT_FALSE(reader.finished());
  // ... until the driver fails a receive.
  fake.session->fail_receives();
  // The failure wakes the waiting reader, whose next receive returns Failed and ends it.
  EXPECT_TRUE(reader.wait_finished(20s));
}

TEST(PacketThreads, WriterSendsUntilEveryOutboundSenderIsGone) {
  auto fake = open_fake(true);
  auto writer = fake.device.writer;
  // A second sender for the same lane, which keeps the lane open after the device has dropped its
  // own.
  auto extra = fake.device.io.first_lane();
  ASSERT_TRUE(fake.device.io.first_lane().try_send(TunPacket({0x45, 1})));
  ASSERT_TRUE(extra.try_send(TunPacket({0x45, 2})));
  ASSERT_TRUE(fake.session->wait_sent(2));
  // One lane means one writer, so the order of sending can be checked exactly.
  EXPECT_EQ(fake.session->sent(), (std::vector<std::vector<std::uint8_t>>{{0x45, 1}, {0x45, 2}}));
  fake.device.release();
  // A zero wait only asks for the current state: the writer still runs because extra is alive.
  EXPECT_FALSE(writer.wait_finished(0ms));
  ASSERT_TRUE(extra.try_send(TunPacket({0x45, 3})));
  // The last sender goes right after a send, so the writer must finish what is queued before it
  // ends; the count of 3 below checks that.
  extra.reset();
  EXPECT_TRUE(writer.wait_finished(20s));
  EXPECT_EQ(fake.session->sent().size(), 3u);
}

TEST(PacketThreads, WriterLanesFollowTheSessionAndTheProcessors) {
  struct Case {
    std::size_t concurrent_senders;
    unsigned processors;
    std::size_t lanes;
  };
  // The result is half the processors, capped by the session's limit and by kMaxWriterLanes, and
  // never below 1. So {8, 6} gives 3, {2, 16} is cut from 8 to 2, and {8, 0} is raised from 0 to
  // 1.
  const Case cases[] = {
      {1, 64, 1},                // one writer at a time
      {8, 2, 1},                 // a lane per two processors
      {8, 6, 3},                 //
      {8, 64, kMaxWriterLanes},  // at most this many
      {2, 16, 2},                // no more than the session allows
      {8, 0, 1},                 // processors unknown
      {0, 8, 1},                 // a session that names none still gets its lane
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writer_lane_count(c.concurrent_senders, c.processors), c.lanes)
        << c.concurrent_senders << " senders, " << c.processors << " processors";
  }
}

// Each lane has a writer of its own; the writer handle is marked only once
// the last of them has ended, which each does once its lane's senders are
// gone.
TEST(PacketThreads, EveryLaneIsWrittenAndTheWriterHandleWaitsForTheLastLane) {
  // Eight senders and six processors give three lanes.
  auto fake = open_fake(true, 8, 6);
  ASSERT_EQ(fake.device.io.lanes.size(), 3u);
  auto writer = fake.device.writer;
  auto last_lane = fake.device.io.lanes.back();
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(fake.device.io.lanes[i].try_send(TunPacket({0x45, i})));
  }
  ASSERT_TRUE(fake.session->wait_sent(3));
  auto sent = fake.session->sent();
  // The lanes have separate writers that race, so the order of arrival means nothing here.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{{0x45, 0}, {0x45, 1}, {0x45, 2}}));
  // The first lane is the first of the lanes.
  ASSERT_TRUE(fake.device.io.first_lane().try_send(TunPacket({0x45, 7})));
  ASSERT_TRUE(fake.session->wait_sent(4));
  fake.device.release();
  // Dropping the device's senders closes the other two lanes, but last_lane holds the third open
  // and the shared handle stays unmarked.
  EXPECT_FALSE(writer.wait_finished(0ms));
  ASSERT_TRUE(last_lane.try_send(TunPacket({0x45, 8})));
  last_lane.reset();
  EXPECT_TRUE(writer.wait_finished(20s));
  // Three from the lanes, one through first_lane() and one after the release.
  EXPECT_EQ(fake.session->sent().size(), 5u);
}

}  // namespace
}  // namespace velt::tun
