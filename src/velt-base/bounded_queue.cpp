/*
 * Gives QueueError codes a std::error_category, so they can travel as standard error codes with
 * readable text.
 */
#include "velt/base/bounded_queue.hpp"

namespace velt::base {

namespace {

class QueueCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velt.queue"; }
  std::string message(int code) const override {
    switch (static_cast<QueueError>(code)) {
      case QueueError::Closed: return "queue closed";
      case QueueError::ReceiveInProgress: return "another receive is already waiting";
    }
    // Reached for integers that match no enumerator.
    return "unknown queue error";
  }
};

}  // namespace

const std::error_category& queue_category() {
  // Categories compare by address, so all callers must share this one object.
  static const QueueCategory category;
  return category;
}

}  // namespace velt::base
