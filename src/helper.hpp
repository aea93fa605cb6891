// The helper protocol: request lines on standard input, replies on standard output.
#pragma once

#include "app_state.hpp"

namespace quillon {

// Reads request lines until the input ends; one request at a time.
Task<void> run_helper_loop(AppState state);

}  // namespace quillon
