// The package surface: BaseRunner, get_item_id, register_item_abort_callback and
// shutdown_abort_executor. Every other type is reached through its own module header.
#pragma once

#include "kestrova_protocol/base_runner.hpp"  // IWYU pragma: export
