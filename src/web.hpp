// The local web dashboard: an HTTP/1.1 server on a loopback address that serves the route
// table of web_api.hpp. The handlers live there; this module owns the listener, the
// framework's own answers (404, 405, 413, 415, 431, ...) and the guards that keep other
// sites and other machines out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "ipaddr.hpp"
#include "web_api.hpp"

namespace quillon {

namespace web {

// Where a request goes: the route and its decoded {name}, or the framework's own answer
// (404, 405 with Allow, 400 for a {name} that is not UTF-8 once decoded).
struct RouteMatch {
  const Route* route = nullptr;
  std::string name;
  std::optional<Response> answer;
};
// `target` is the raw request target; its query is ignored and nothing else is decoded
// before matching.
RouteMatch find_route(const std::vector<Route>& routes, std::string_view method, std::string_view target);

}  // namespace web

// Binds `addr` and serves until serving fails; failures are logged and end the task.
// Addresses outside 127.0.0.0/8 and ::1 are refused before binding: the dashboard has no
// authentication.
Task<void> serve_dashboard(AppState state, SocketAddr addr);

}  // namespace quillon
