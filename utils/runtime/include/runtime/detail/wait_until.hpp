// A primitive's wait raced against a point in time, as one operation.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace runtime::detail {

// Parks the calling task in `list` (of the primitive behind `state`) until it
// is woken there or `clock` reaches `at`, whichever comes first; `ready(*state)`,
// evaluated under the state's mutex, ends the wait at once when it holds.
// The loser is withdrawn rather than cancelled: no branch task is started and
// nothing is thrown, unlike a `||` race of the two waits. Throws
// operation_aborted only when the caller itself is cancelled.
boost::asio::awaitable<void> wait_until(std::shared_ptr<Waitable> state, WaitList& list,
                                        bool (*ready)(const Waitable&), const Clock& clock, TimePoint at);

}  // namespace runtime::detail
