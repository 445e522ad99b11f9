// The async primitives in one include: cancellation token, task tracker,
// bounded queue, one-shot slot, select, event and runtime. All are safe to use
// across executors and from plain threads.
//
// Threads: every primitive here may be used from any executor or plain
// thread; each header says which calls block a thread.
#pragma once

#include "platform/cancellation.hpp"
#include "platform/event.hpp"
#include "platform/oneshot.hpp"
#include "platform/queue.hpp"
#include "platform/runtime.hpp"
#include "platform/select.hpp"
#include "platform/task_tracker.hpp"
#include "platform/waiter.hpp"
