// Renewal: the scheduler task that renews due domains on an interval.
#pragma once

#include "app_state.hpp"

namespace quillon {

// The scheduler task's body: a pass at once, then one every renewal.interval_seconds.
Task<void> run_scheduler(AppState state);

}  // namespace quillon
