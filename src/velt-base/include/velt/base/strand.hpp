#pragma once
// Strands held by an any_io_executor without an allocation for each copy.
//
// An any_io_executor keeps an executor of up to three words in place and
// allocates every larger one. A strand over an any_io_executor is larger, so
// each any_io_executor made of it (the task started on it, the work guard of
// each operation waiting on it, each timer on it) allocates a copy of its
// own, which lives as long as that task, operation or timer: an idle
// connection's waits keep several of them, made one by one wherever the
// allocator had room at the time. A strand over a scheduler's own executor
// type fits in place, and runs its handlers exactly as the other does.

#include <asio/any_io_executor.hpp>

namespace velt::base {

// A new strand on `ex`, as asio::make_strand(ex) makes, built over the
// scheduler's own executor type when `ex` is an io_context's executor
// (the program's schedulers all are); over `ex` itself otherwise. On a
// SingleThreadContext (a worker's own scheduler), which one thread runs,
// `ex` itself: handlers there never run at once anyway, and a strand would
// only add a lock and a queue to every hand-over.
asio::any_io_executor make_strand_on(const asio::any_io_executor& ex);

}  // namespace velt::base
