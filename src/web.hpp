// The local web dashboard and its JSON API.
#pragma once

#include "app_state.hpp"
#include "ipaddr.hpp"

namespace quillon {

// Binds `addr` and serves until serving fails; failures are logged and end the task.
Task<void> serve_dashboard(AppState state, SocketAddr addr);

}  // namespace quillon
