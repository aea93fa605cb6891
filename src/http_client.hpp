// The HTTP client of the ACME client, the Cloudflare client and the readiness probe: one
// request at a time through libcurl on the blocking pool, with a total time-out, redirects
// off unless asked for, Bearer authorisation, the standard proxy variables and TLS peer
// verification that cannot be switched off.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"

namespace quillon::http {

enum class Method { Get, Post, Delete };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Sent as "Authorization: Bearer <token>"; never logged.
  std::optional<std::string> bearer;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool follow_redirects = false;
  // A longer response body fails the request instead of filling memory for as long as the
  // time-out lets a peer send.
  std::size_t max_body = std::size_t{16} << 20;
  // Called once, on the thread that runs the request, as soon as the final response's
  // status line and headers have arrived, before its body is read. Must not throw.
  std::function<void()> on_headers;
};

struct Response {
  int status = 0;
  // The standard reason phrase of `status` ("" for a code without one).
  std::string reason;
  // Header names as the server sent them; look them up with header().
  std::vector<Header> headers;
  std::string body;

  // The value of the last header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A failed exchange: no complete response was received. `invalid_url` tells a URL that
// does not parse apart from a transport failure; `status_received` tells a failure while
// the body was read (the final response's status line and headers had come, and
// `status` holds that response's code) from one before any response.
class HttpError : public Error {
 public:
  HttpError(std::string message, bool invalid_url, bool status_received = false, int status = 0)
      : Error(std::move(message)), invalid_url_(invalid_url), status_received_(status_received), status_(status) {}
  bool invalid_url() const noexcept { return invalid_url_; }
  bool status_received() const noexcept { return status_received_; }
  // The final response's status code when `status_received`, else 0.
  int status() const noexcept { return status_; }

 private:
  bool invalid_url_;
  bool status_received_;
  int status_;
};

// Sets libcurl (and with it the TLS library) up for the whole process. Every request calls
// it first, so the set-up happens once, on first use; later calls do nothing.
void http_global_init();

// "OK" for 200, "Not Found" for 404, ...; "" for a code without a standard phrase.
std::string_view reason_phrase(int status);

// Runs one request on the calling thread. Throws HttpError when no response was received.
Response perform(const Request& request);

// Runs one request on the blocking pool and resumes on the runtime with its response.
Task<Response> send(Request request);

}  // namespace quillon::http
