// The asynchronous runtime: tasks and the thread pool, queues, watch values,
// broadcast queues, locks, timers, the clock seam and select.
#pragma once

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/remote.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
