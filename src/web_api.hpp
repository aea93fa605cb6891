// The dashboard's route table and handlers, free of any HTTP library: a handler takes the
// shared state and a small request (the decoded {name} segment, the body), and returns a
// small response. src/web.cpp serves the table; tests call the handlers directly.
//
// Adding a handler: write it as `Task<Response> f(AppState, Request)` (or wrap it in a
// lambda of that shape) and put it on its line of `dashboard_routes()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "dns.hpp"
#include "error.hpp"
#include "json_reader.hpp"
#include "timefmt.hpp"

namespace quillon::web {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

struct Response {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers (Allow)
  // Kept until the reply has been written: a large reply's place among the few that may
  // be held at once. Empty for the others.
  AsyncSemaphore::Permit place;
};

Response json_response(std::string body, unsigned status = 200);
Response text_response(unsigned status, std::string body);
Response empty_response(unsigned status);

struct Request {
  std::string name;  // the percent-decoded {name} segment; empty on routes without one
  std::string body;  // read only on routes that take a JSON body
};

// What a route does with a request body: drop it, or read it as JSON (the Content-Type
// must then say JSON).
enum class BodyUse { Ignored, Json };

using Handler = std::function<Task<Response>(AppState, Request)>;

struct Route {
  std::string method;   // "GET" or "POST"; a GET route answers HEAD too
  std::string pattern;  // literal segments and at most one "{name}"
  BodyUse body = BodyUse::Ignored;
  Handler handler;
};

// The dashboard's routes in order.
std::vector<Route> dashboard_routes();

// ---- Texts of the answers the server gives before or instead of a handler.
inline constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferBody = "Failed to buffer the request body";
inline constexpr std::string_view kLengthLimit = "length limit exceeded";
inline constexpr std::string_view kParseJson = "Failed to parse the request body as JSON";
inline constexpr std::string_view kDeserializeJson = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kForbiddenHost = "Forbidden: unexpected Host header";
inline constexpr std::string_view kForbiddenCrossOrigin = "Forbidden: cross-origin request";
// The largest body a route reads or drops.
inline constexpr uint64_t kBodyLimit = 2 * 1024 * 1024;

// application/json, or any application/...+json, parameters allowed.
bool is_json_content_type(std::string_view value);
// The 400 or 422 answer for a body the JSON reader refused.
Response json_rejection(const json::ReadError& error);

// ---- State API.
using WallClock = std::function<SysTime()>;
inline SysTime system_now() { return std::chrono::system_clock::now(); }

// Whole days from now to not_after, truncated toward zero (negative once expired).
int64_t days_to_expiry(UtcSeconds not_after, SysTime now);

// GET /api/state. One reading of `clock` serves server_time and every days_to_expiry.
// The reply holds one of state.state_replies' places, taken before the store is asked
// for, and keeps it in `place`.
Task<Response> get_state(AppState state, WallClock clock = system_now);

// ---- Configuration API.
inline constexpr std::string_view kSecretMask = "********";
// The refusal of a save that keeps the running CLI password for another host or port.
inline constexpr std::string_view kRetypePassword =
    "cgp.admin_pass: type the password again: the CLI host or port differs from the running one";

// The posted body of POST /api/config.
struct ConfigPostReq {
  Config config;
  std::optional<std::string> keep_password_sentinel;
};
// Throws json::ReadError (syntax or data).
ConfigPostReq read_config_post_req(std::string_view body);

// QUILLON_CONFIG_PATH when set and valid text, else "quillon.toml".
std::string config_path();

Task<Response> get_config(AppState state);
// The body is the raw request body; a body the reader refuses gets json_rejection's answer.
// The sentinel keeps the running CLI password only for the running host and port (else
// 422 with kRetypePassword, nothing written).
Task<Response> post_config(AppState state, std::string body);

// ---- Actions.
using Clock = std::chrono::steady_clock;

// The reply of every per-domain action. `is_ok` and `failure` are written as the JSON
// members "ok" and "error"; a failure always has an empty summary.
struct ActionResponse {
  bool is_ok = false;
  std::string domain;  // the {name} segment exactly as received
  std::string summary;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> failure;

  static ActionResponse ok(std::string_view domain, std::string summary, Clock::time_point start);
  static ActionResponse error(std::string_view domain, std::string message, Clock::time_point start);
  // The chain rendered outermost first, joined by ": ".
  static ActionResponse from_error(std::string_view domain, const Error& error, Clock::time_point start);

  std::string to_json() const;
  bool operator==(const ActionResponse&) const = default;
};

// POST /api/discover: a full discovery with its own CLI session; always 200 with
// {"ok","summary","elapsed_ms","error"}.
Task<Response> post_discover(AppState state, NameResolver resolver = system_resolver());

Task<ActionResponse> domain_discover(AppState state, std::string name);
Task<ActionResponse> domain_renew(AppState state, std::string name);
Task<ActionResponse> domain_disable(AppState state, std::string name);
Task<ActionResponse> domain_enable(AppState state, std::string name);
// The renewal-readiness probe of `name`; its result is kept in state.probes under the
// name as received. DNS-01 reaches the production API base unless one is given.
Task<ActionResponse> domain_test_renewal(AppState state, std::string name);
Task<ActionResponse> domain_test_renewal(AppState state, std::string name, std::string cloudflare_api_base);

}  // namespace quillon::web
