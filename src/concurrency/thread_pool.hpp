// The library's thread pool, for its own sources: the public header, and the interrupt
// delivery that its futures' waits use.
#pragma once

#include "concurrency/interrupt.hpp"
#include "kestrova_protocol/utils/thread_pool.hpp"
