#include "velt/base/strand.hpp"

#include <typeinfo>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "velt/base/worker_threads.hpp"

namespace velt::base {

namespace {

// An io_context executor that tracks outstanding work (as a work guard's
// is), kept as such inside the strand.
using TrackedContextExecutor =
    asio::io_context::basic_executor_type<std::allocator<void>, asio::detail::io_context_bits::outstanding_work_tracked>;

template <typename Executor>
constexpr bool fits_in_place = sizeof(asio::strand<Executor>) <= sizeof(asio::any_io_executor::object_type) &&
                               alignof(asio::strand<Executor>) <= alignof(asio::any_io_executor::object_type);
static_assert(fits_in_place<asio::io_context::executor_type>);
static_assert(fits_in_place<TrackedContextExecutor>);

// The executor `ex` holds when it is an `Executor`; null otherwise. (This
// Asio's any_io_executor::target does not check the type it is asked for.)
template <typename Executor>
const Executor* held_as(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(Executor)) return nullptr;
  return ex.target<Executor>();
}

// A strand over `scheduler` (the executor `ex` holds), or `ex` itself on a
// scheduler that one thread runs: a strand there orders nothing that the
// scheduler does not order already.
template <typename Executor>
asio::any_io_executor strand_over(const Executor& scheduler, const asio::any_io_executor& ex) {
  if (runs_on_one_thread(scheduler.context())) return ex;
  return asio::make_strand(scheduler);
}

}  // namespace

asio::any_io_executor make_strand_on(const asio::any_io_executor& ex) {
  if (const auto* plain = held_as<asio::io_context::executor_type>(ex)) return strand_over(*plain, ex);
  if (const auto* tracked = held_as<TrackedContextExecutor>(ex)) return strand_over(*tracked, ex);
  return asio::make_strand(ex);
}

}  // namespace velt::base
