/*
 * Creates and removes the `_acme-challenge` TXT records for DNS challenges through the Cloudflare
 * API. `present` posts a record, checks the JSON envelope of the answer, keeps the returned record
 * id under the token, then waits out the propagation delay. `cleanup` takes that id out of the
 * shared map under the same mutex and sends a DELETE for it, so it only acts for a token that an
 * earlier `present` stored. Both paths share `exchange` for the request-failure wording and
 * `read_envelope` for the answer checks, which use a pull-style JSON reader that refuses duplicate
 * known members and skips unknown ones.
 */
#include "dns_cloudflare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>

#include "http_client.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "utf8.hpp"

namespace quillon {

namespace {

constexpr std::string_view kTarget = "quillon::dns_cloudflare";

std::string invalid_type(json::Reader& r, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", r.describe_unexpected(), expected);
}

// The members of an object in one pass, each name checked against the names the caller
// knows: a known member given twice is refused, an unknown one skipped.
template <std::size_t N, class F>
std::array<bool, N> read_members(json::Reader& r, const std::array<std::string_view, N>& names,
                                 F&& read_one) {
  // One flag per known name; callers use it afterwards to refuse missing required members.
  std::array<bool, N> seen{};
  r.begin_object();
  while (auto name = r.next_member()) {
    std::size_t i = 0;
    while (i < N && names[i] != *name) ++i;
    if (i == N) {
      r.skip_value();
      continue;
    }
    if (seen[i]) r.fail_data(fmt::format("duplicate field `{}`", names[i]));
    seen[i] = true;
    json::Reader::PathSegment segment(r, names[i]);
    read_one(i);
  }
  return seen;
}

std::string read_text(json::Reader& r) {
  if (r.peek() != json::Kind::String) r.fail_data(invalid_type(r, "a string"));
  return r.read_string();
}

ApiError read_api_error(json::Reader& r) {
  if (r.peek() != json::Kind::Object) r.fail_data(invalid_type(r, "struct ApiError"));
  ApiError out;
  static constexpr std::array<std::string_view, 2> kNames = {"code", "message"};
  auto seen = read_members(r, kNames, [&](std::size_t i) {
    if (i == 0) {
      // `code` must be an integer that fits i64: a float is refused, and an unsigned value above
      // INT64_MAX such as 9223372036854775808 is refused too.
      if (r.peek() != json::Kind::Number) r.fail_data(invalid_type(r, "i64"));
      json::Number n = r.read_number();
      if (n.type == json::Number::Type::Float)
        r.fail_data(fmt::format("invalid type: {}, expected i64", json::describe_float(n.f)));
      if (n.type == json::Number::Type::Unsigned && n.u > uint64_t(INT64_MAX))
        r.fail_data(fmt::format("invalid value: integer `{}`, expected i64", n.u));
      out.code = n.type == json::Number::Type::Signed ? n.i : int64_t(n.u);
    } else {
      out.message = read_text(r);
    }
  });
  // Both `code` and `message` are required.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (!seen[i]) r.fail_data(fmt::format("missing field `{}`", kNames[i]));
  return out;
}

void read_result(json::Reader& r, RecordResult& out) {
  if (r.peek() != json::Kind::Object) r.fail_data(invalid_type(r, "struct RecordResult"));
  static constexpr std::array<std::string_view, 1> kNames = {"id"};
  auto seen = read_members(r, kNames, [&](std::size_t) { out.id = read_text(r); });
  if (!seen[0]) r.fail_data("missing field `id`");
}

// For operations whose result is not used, any shape of `result`, object or not, is accepted and
// skipped.
void read_result(json::Reader& r, AnyResult&) { r.skip_value(); }

// Accepts 1 to 64 characters from letters, digits, '-' and '_'. Because '.' is not allowed, "."
// and ".." fail, and so does an empty id.
bool usable_record_id(std::string_view id) {
  constexpr std::size_t kLongestRecordId = 64;
  return !id.empty() && id.size() <= kLongestRecordId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

template <class Result>
ApiEnvelope<Result> ApiEnvelope<Result>::parse(std::string_view text) {
  json::Reader r(text);
  ApiEnvelope out;
  if (r.peek() != json::Kind::Object) r.fail_data(invalid_type(r, "struct ApiEnvelope"));
  static constexpr std::array<std::string_view, 3> kNames = {"success", "errors", "result"};
  auto seen = read_members(r, kNames, [&](std::size_t i) {
    if (i == 0) {
      if (r.peek() != json::Kind::Bool) r.fail_data(invalid_type(r, "a boolean"));
      out.success = r.read_bool();
    } else if (i == 1) {
      if (r.peek() != json::Kind::Array) r.fail_data(invalid_type(r, "a sequence"));
      r.begin_array();
      while (r.next_element()) {
        json::Reader::PathSegment element(r, out.errors.size());
        out.errors.push_back(read_api_error(r));
      }
    } else if (r.peek() == json::Kind::Null) {
      r.read_null();
      out.result.reset();
    } else {
      Result value{};
      read_result(r, value);
      out.result = std::move(value);
    }
  });
  if (!seen[0]) r.fail_data("missing field `success`");
  r.finish();
  return out;
}

// Instantiated here for the two result types the two operations read.
template struct ApiEnvelope<RecordResult>;
template struct ApiEnvelope<AnyResult>;

// For example, 404 gives "404 Not Found", and a code with no known phrase gives "<unknown status
// code>" after the number.
std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

namespace {

// The checks both operations make on an answer, failing with the texts people see. The
// body is read as lossy UTF-8 text, as the envelope reader takes it.
template <class Result>
ApiEnvelope<Result> read_envelope(const http::Response& response) {
  // Invalid UTF-8 in the body is replaced rather than refused, so a garbled answer still reaches
  // the shape checks.
  std::string text = utf8_lossy(response.body);
  ApiEnvelope<Result> envelope;
  try {
    envelope = ApiEnvelope<Result>::parse(text);
  } catch (const json::ReadError& e) {
    // The shape error carries the HTTP status, the reader's message and a cut copy of the body.
    throw Error(fmt::format("cloudflare returned non-JSON or unexpected shape (HTTP {}): {} \u2014 body: {}",
                            status_text(response.status), e.message(), cut_body_text(text)));
  }
  // The errors are joined as "code:message" with "; ", e.g. {1003,"x"} and {9109,"y"} give
  // "1003:x; 9109:y", cut to the body-text limit.
  if (!envelope.success) {
    std::string entries;
    for (const auto& e : envelope.errors) {
      if (!entries.empty()) entries += "; ";
      entries += fmt::format("{}:{}", e.code, e.message);
    }
    throw Error(fmt::format("cloudflare API error (HTTP {}): {}", status_text(response.status),
                            cut_body_text(entries)));
  }
  return envelope;
}

// Sends one request. A failure before the response's headers gets `request_context`; one
// while its body was read, "read response body" inside `body_context` when there is one.
Task<http::Response> exchange(http::Request request, std::string request_context,
                              std::optional<std::string> body_context = std::nullopt) {
  // The error is only built inside the handlers and is thrown after them, once the matching
  // handler has chosen its wording.
  std::optional<Error> failure;
  try {
    co_return co_await http::send(std::move(request));
  } catch (const http::HttpError& e) {
    // No status yet means the failure came before the response headers: it is wrapped in
    // `request_context`, such as "POST <url>".
    if (!e.status_received()) {
      failure = Error(std::move(request_context), e);
    } else {
      failure = Error("read response body", e);
      // The body context goes outermost, e.g. "create TXT <name>" around "read response body"
      // around the HTTP error.
      if (body_context) failure = failure->context(std::move(*body_context));
    }
  } catch (...) {
    failure = Error(std::move(request_context), current_error());
  }
  throw *failure;
}

http::Request api_request(http::Method method, std::string url, const CloudflareConfig& cloudflare,
                          const CloudflareOptions& options) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.bearer = cloudflare.api_token;
  // Each request, POST or DELETE, gets its own timeout from the options.
  request.timeout = options.request_limit;
  // libcurl sends a header set here only to the host first asked, so a redirect
  // elsewhere never carries the token.
  request.follow_redirects = true;
  return request;
}

}  // namespace

CloudflareDns::CloudflareDns(CloudflareConfig cloudflare, CloudflareOptions options)
    : cloudflare_(std::move(cloudflare)), options_(std::move(options)) {
  http::http_global_init();
}

std::string CloudflareDns::record_name(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return fmt::format("_acme-challenge.{}", domain);
}

// Name and content are escaped as JSON strings; the TTL is fixed at 60.
std::string CloudflareDns::creation_body(std::string_view name, std::string_view content) {
  std::string body = R"({"type":"TXT","name":)";
  json::append_string(body, name);
  body += R"(,"content":)";
  json::append_string(body, content);
  body += R"(,"ttl":60})";
  return body;
}

// Every byte outside the unreserved set is percent-encoded in uppercase hex, e.g. "a/b" becomes
// "a%2Fb" and a space becomes "%20".
std::string CloudflareDns::path_segment(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Task<void> CloudflareDns::present(std::string domain, std::string token, std::string value) {
  const std::string name = record_name(domain);
  const std::string url = fmt::format("{}/zones/{}/dns_records", options_.api_base, cloudflare_.zone_id);

  http::Request request = api_request(http::Method::Post, url, cloudflare_, options_);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = creation_body(name, value);

  // The same context wraps both a failure while reading the body and a failed envelope check.
  const std::string context = fmt::format("create TXT {}", name);
  http::Response response = co_await exchange(std::move(request), fmt::format("POST {}", url), context);
  auto envelope = with_context(context, [&] { return read_envelope<RecordResult>(response); });
  if (!envelope.result) throw Error("create TXT: no result");
  // The id becomes a path segment of the DELETE that carries the token: "." or ".." would be
  // removed as dot segments and aim the DELETE at the zone or the record collection. A record
  // created with such an id stays in the zone.
  if (!usable_record_id(envelope.result->id))
    throw Error(fmt::format("create TXT: unusable record id {}", quote(cut_body_text(envelope.result->id))));

  {
    // The id map is shared by `present` and `cleanup`, which may run on different threads; the
    // lock is held only for the map access.
    std::lock_guard lock(mutex_);
    // A second `present` with the same token replaces the id stored before it.
    record_ids_[token] = std::move(envelope.result->id);
  }
  LOG_INFO(kTarget, "cloudflare TXT created", logging::plain("domain", cut_body_text(domain)),
           logging::plain("name", cut_body_text(name)));

  // The id is stored before this wait, so a `cleanup` for the token can already find it while the
  // wait runs.
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.propagation_wait);
  co_await timer.async_wait(asio::use_awaitable);
  LOG_INFO(kTarget, "cloudflare TXT propagation wait complete",
           logging::plain("domain", cut_body_text(domain)), logging::plain("name", cut_body_text(name)));
}

Task<void> CloudflareDns::cleanup(std::string domain, std::string token) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    // The id leaves the map before the DELETE is sent, so a failed DELETE leaves no id for a later
    // `cleanup` of the same token.
    if (auto it = record_ids_.find(token); it != record_ids_.end()) {
      id = std::move(it->second);
      record_ids_.erase(it);
    }
  }
  if (!id) {
    LOG_DEBUG(kTarget, "no recorded TXT id for token; nothing to clean",
              logging::plain("token", cut_body_text(token)));
    co_return;
  }
  const std::string url =
      fmt::format("{}/zones/{}/dns_records/{}", options_.api_base, cloudflare_.zone_id, path_segment(*id));
  http::Response response = co_await exchange(api_request(http::Method::Delete, url, cloudflare_, options_),
                                              fmt::format("DELETE {}", url));
  // The answer's result is discarded; this call only raises an error for a non-JSON answer or a
  // false `success`.
  read_envelope<AnyResult>(response);
}

}  // namespace quillon
