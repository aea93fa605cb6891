// The local web dashboard: an HTTP/1.1 server on a loopback address that serves the route
// table of web_api.hpp. The handlers live there; this module owns the listener, the
// framework's own answers (404, 405, 413, 415, 431, ...) and the guards that keep other
// sites and other machines out.
#pragma once

#include "app_state.hpp"
#include "ipaddr.hpp"

namespace quillon {

// Binds `addr` and serves until serving fails; failures are logged and end the task.
// Addresses outside 127.0.0.0/8 and ::1 are refused before binding: the dashboard has no
// authentication.
Task<void> serve_dashboard(AppState state, SocketAddr addr);

}  // namespace quillon
