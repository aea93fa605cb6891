/*
 * Implements the dashboard's handlers and the table that maps methods and paths to them. Each
 * handler turns the shared AppState and a small Request into a Response, or for per-domain actions
 * into an ActionResponse that run_action wraps as a 200 JSON reply. The state reply is built while
 * the store lock is held, and holds a reply place from state.state_replies until it is written.
 * Actions that talk to the mail server open a CLI session before taking the store lock, and quit
 * the session after releasing it. The configuration handlers mask the two secrets on the way out
 * and restore them on the way in when the posted value equals the sentinel.
 */
#include "web_api.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cgp_cli.hpp"
#include "config.hpp"
#include "db.hpp"
#include "discovery.hpp"
#include "dns_cloudflare.hpp"
#include "install.hpp"
#include "probe.hpp"
#include "renewal.hpp"
#include "json_writer.hpp"
#include "path_text.hpp"
#include "policy.hpp"
#include "utf8.hpp"
#include "web_page.hpp"

namespace quillon::web {

// Builds a reply with no extra headers and an empty permit, so it holds no reply place.
Response json_response(std::string body, unsigned status) {
  return Response{status, std::string(kJsonType), std::move(body), {}, {}};
}

Response text_response(unsigned status, std::string body) {
  return Response{status, std::string(kTextType), std::move(body), {}, {}};
}

// Builds a reply with neither body nor content type, so only the status line and framework headers
// go out.
Response empty_response(unsigned status) { return Response{status, {}, {}, {}, {}}; }

namespace {


// Strips only spaces and tabs from both ends, which is the optional whitespace HTTP allows around
// header values. For example, " \tapplication/json " becomes "application/json". Other characters
// such as CR are kept.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Parameters after the first ';' are dropped, and type and subtype are compared
// case-insensitively. For example, "Application/Problem+JSON; charset=utf-8" gives the essence
// "Application/Problem+JSON". The subtype has 12 characters and ends in "+JSON", so the value is
// accepted.
bool is_json_content_type(std::string_view value) {
  std::string_view essence = trim_ows(value.substr(0, value.find(';')));
  const size_t slash = essence.find('/');
  // A value with no slash, such as a bare "json", never counts as JSON.
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!ascii_iequals(type, "application") || subtype.empty()) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // The length test needs at least one character before the suffix, so "application/+json" is
  // refused.
  return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Malformed JSON gets 400; any other reader category, such as a wrong type or a missing field,
// gets 422. Both answers are plain text: the fixed prefix, then the reader's rendering.
Response json_rejection(const json::ReadError& error) {
  if (error.category() == json::ErrorCategory::Syntax)
    return text_response(400, fmt::format("{}: {}", kParseJson, error.render()));
  return text_response(422, fmt::format("{}: {}", kDeserializeJson, error.render()));
}

// ---------------------------------------------------------------------------------------
// State API.

int64_t days_to_expiry(UtcSeconds not_after, SysTime now) {
  // Whole seconds first, then the fraction of `now`: a nanosecond clock cannot hold every
  // four-digit year a stored time may have.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  const bool has_fraction = now != now_seconds;
  // diff counts seconds from the whole second of now. For example, if not_after is now_seconds +
  // 86400 and now is 0.3 s past that second, diff is 86400 while the true gap is 86399.7.
  const int64_t diff = (not_after - std::chrono::time_point_cast<std::chrono::seconds>(now_seconds)).count();
  // not_after - now lies in (diff - 1, diff) when now has a fraction; truncate toward zero.
  const int64_t seconds = has_fraction && diff > 0 ? diff - 1 : diff;
  // Integer division truncates toward zero, so -86399 seconds gives 0 days and -86400 gives -1. In
  // the example above, 86399 seconds gives 0 days, whereas a now without a fraction would give 1.
  return seconds / 86400;
}

namespace {

// A stored time (whole seconds) as the JSON string "2026-01-31T09:05:00+00:00". Written by
// hand: a state reply holds five of them per domain.
void append_stored_time(json::Writer& w, UtcSeconds t) {
  // Splits the whole seconds into calendar fields. Only years 0 to 9999 fit the fixed template
  // below.
  const CivilTime c = to_civil(t.time_since_epoch().count());
  // Years outside 0..9999 go through fmt and the writer's string quoting. {:04} then prints the
  // year with a sign or with more digits.
  if (c.year < 0 || c.year > 9999) {
    w.string(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                         c.second));
    return;
  }
  // The template includes both quotes. Year digits sit at 1 to 4, month at 6, day at 9, hour at
  // 12, minute at 15 and second at 18.
  char buf[] = "\"0000-00-00T00:00:00+00:00\"";
  // Writes v as exactly two decimal digits, so v must be below 100. The year is therefore written
  // as hundreds, then remainder: for 2026, two(1, 20) and two(3, 26).
  auto two = [&](size_t at, unsigned v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  const auto year = static_cast<unsigned>(c.year);
  two(1, year / 100);
  two(3, year % 100);
  two(6, c.month);
  two(9, c.day);
  two(12, c.hour);
  two(15, c.minute);
  two(18, c.second);
  // sizeof counts the terminating NUL, hence the -1. The text goes in raw because its quotes are
  // already in place and digits need no escaping.
  w.raw(std::string_view(buf, sizeof buf - 1));
}

// An absent time is written as JSON null under the same key.
void time_member(json::Writer& w, std::string_view name, const std::optional<UtcSeconds>& t) {
  w.key(name);
  if (t) {
    append_stored_time(w, *t);
  } else {
    w.null();
  }
}

void ip_array(json::Writer& w, std::string_view name, const std::vector<IpAddr>& ips) {
  w.key(name).begin_array();
  for (const auto& ip : ips) w.string(ip.to_string());
  w.end_array();
}

// Only the listed fields are written; the CLI password and the API token are not among them.
void write_config_summary(json::Writer& w, const Config& config, const std::vector<IpAddr>& auto_ips) {
  w.key("config").begin_object();
  w.member("cgp_host", config.cgp.host);
  w.member("cgp_port", static_cast<uint64_t>(config.cgp.port));
  w.member("cgp_user", config.cgp.admin_user);
  w.member("db_path", config.db.path);
  w.member("log_dir", config.log.dir);
  w.member("log_file", config.log.file);
  w.member("log_level", config.log.level);
  w.member("policy_mode", policy_mode_name(config.policy.mode));
  w.key("policy_list").begin_array();
  for (const auto& name : config.policy.list) w.string(name);
  w.end_array();
  ip_array(w, "local_ips", config.policy.local_ips);
  ip_array(w, "auto_local_ips", auto_ips);
  w.end_object();
}

// probed_at uses format_rfc3339_z rather than the stored-time writer that the domain rows use.
void write_probe(json::Writer& w, const ProbeResult& probe) {
  w.begin_object();
  w.member("ok", probe.ok);
  w.member("challenge_type", probe.challenge_type);
  w.member("message", probe.message);
  w.member("elapsed_ms", static_cast<uint64_t>(probe.elapsed_ms));
  w.member("probed_at", format_rfc3339_z(probe.probed_at));
  w.end_object();
}

// days_to_expiry is null when not_after is absent. The probe is looked up by the row's domain
// text, and null is written when no result is kept.
void write_domain(json::Writer& w, const DomainRecord& r, SysTime now, const ProbeResults& probes) {
  w.begin_object();
  w.member("domain", r.domain);
  w.member("status", to_text(r.status));
  w.member("cgp_cert_type", r.cgp_cert_type);
  w.member("issuer", r.issuer);
  w.member("fingerprint", r.fingerprint);
  time_member(w, "not_before", r.not_before);
  time_member(w, "not_after", r.not_after);
  w.member("days_to_expiry",
           r.not_after ? std::optional<int64_t>(days_to_expiry(*r.not_after, now)) : std::nullopt);
  w.member("challenge_type", to_text(r.challenge_type));
  w.member("attempt_count", r.attempt_count);
  time_member(w, "last_attempt", r.last_attempt);
  w.member("last_error", r.last_error);
  time_member(w, "installed_at", r.installed_at);
  time_member(w, "updated_at", r.updated_at);
  w.key("probe");
  if (auto probe = probes.find(r.domain)) {
    write_probe(w, *probe);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

// Builds the whole JSON document in one writer, then records its size for the next reply's
// reservation.
Task<Response> get_state(AppState state, WallClock clock) {
  // The last reply's size: the next one is about as large, and growing 5 MB by doubling
  // would copy it again and again.
  static std::atomic<size_t> size_hint{4096};
  // The place first: taken while holding the store, it would keep the store from everyone
  // for as long as another reply's client is slow to read.
  AsyncSemaphore::Permit place = co_await state.state_replies->acquire();
  json::Writer w;
  {
    // Domain rows and log rows from one moment of the store: the lock is held throughout,
    // also while other tasks take their turns during the walk. Rows are written as they are
    // read; a failed read takes back what it wrote and empties only its own member. Probe
    // results are looked up row by row: copying all of them would cost as much again as
    // their cap on every reply.
    auto db = co_await state.db->lock();
    // Reserves an eighth more than the last reply. For example, 4096 becomes 4608 bytes, so a
    // reply that grew by up to that much needs no reallocation.
    w.reserve(size_hint.load(std::memory_order_relaxed) * 9 / 8);
    const SysTime now = clock();
    // The automatic local addresses are read once, so the whole reply shows one set.
    const std::vector<IpAddr> auto_ips = state.auto_local_ips->get();

    w.begin_object();
    write_config_summary(w, *state.config, auto_ips);

    // Each row's status, cast to size_t, indexes this array, so every DomainStatus value must stay
    // below 6.
    std::array<int64_t, 6> counts{};  // in DomainStatus order
    int64_t total = 0;
    w.key("domains").begin_array();
    const auto before_rows = w.mark();
    try {
      auto rows = DomainCursor::all(*db);
      while (const DomainRecord* r = rows.next()) {
        write_domain(w, *r, now, *state.probes);
        ++counts[static_cast<size_t>(r->status)];
        // The running total decides when to yield, so a turn ends after every kRowsPerTurn rows
        // written.
        if (++total % Store::kRowsPerTurn == 0) co_await yield_to_others();
      }
    } catch (...) {
      // The counts are cleared together with the rows. After a failed walk, "domains" is empty and
      // every count, total included, is 0, so the three never disagree.
      w.rewind(before_rows);
      counts = {};
      total = 0;
    }
    w.end_array();

    w.key("recent_log").begin_array();
    const auto before_log = w.mark();
    // A failure here empties only "recent_log"; the domain rows and counts already written stay.
    try {
      for (const auto& e : query_recent_log(*db, 50)) {
        w.begin_object();
        w.key("timestamp");
        append_stored_time(w, e.timestamp);
        w.member("domain", e.domain);
        w.member("action", e.action);
        w.member("detail", e.detail);
        w.end_object();
      }
    } catch (...) {
      w.rewind(before_log);
    }
    w.end_array();

    w.key("counts").begin_object();
    w.member("total", total);
    w.member("active", counts[static_cast<size_t>(DomainStatus::Active)]);
    w.member("pending", counts[static_cast<size_t>(DomainStatus::Pending)]);
    w.member("failed", counts[static_cast<size_t>(DomainStatus::Failed)]);
    w.member("disabled", counts[static_cast<size_t>(DomainStatus::Disabled)]);
    w.member("no_dns", counts[static_cast<size_t>(DomainStatus::NoDns)]);
    w.member("ineligible", counts[static_cast<size_t>(DomainStatus::Ineligible)]);
    w.end_object();
    // server_time carries the offset form of the same `now` used for every days_to_expiry.
    w.member("server_time", format_rfc3339_offset(now));
    w.end_object();
  }
  // Stored after the lock is released. Relaxed order suffices because the value is only a size
  // hint; concurrent replies may overwrite each other, and the last store wins.
  size_hint.store(w.text().size(), std::memory_order_relaxed);
  Response reply = json_response(w.take());
  // The permit moves into the reply, so the place stays taken until the server has written the
  // body.
  reply.place = std::move(place);
  co_return reply;
}

// ---------------------------------------------------------------------------------------
// Configuration API.

namespace {

// Names the record in the length and type error texts.
constexpr std::string_view kPostReqExpected = "struct ConfigPostReq";

// Null clears the sentinel, which post_config then treats as kSecretMask. Any non-string, such as
// 5, is a data error and therefore 422.
void read_sentinel(json::Reader& r, std::optional<std::string>& out) {
  if (r.peek() == json::Kind::Null) {
    r.read_null();
    out.reset();
    return;
  }
  if (r.peek() != json::Kind::String)
    r.fail_data(fmt::format("invalid type: {}, expected a string", r.describe_unexpected()));
  out = r.read_string();
}

// For example, an empty array gives "invalid length 0, expected struct ConfigPostReq with 2
// elements".
std::string post_req_length_error(size_t given) {
  return fmt::format("invalid length {}, expected {} with 2 elements", given, kPostReqExpected);
}

}  // namespace

// The object form skips unknown members, refuses duplicates and requires "config"; the sentinel is
// optional. The array form needs exactly two elements in order. Any other top-level value is a
// data error.
ConfigPostReq read_config_post_req(std::string_view body) {
  json::Reader r(body);
  ConfigPostReq req;
  switch (r.peek()) {
    case json::Kind::Object: {
      r.begin_object();
      bool seen_config = false, seen_sentinel = false;
      while (auto name = r.next_member()) {
        if (*name == "config") {
          if (seen_config) r.fail_data("duplicate field `config`");
          seen_config = true;
          // Held only while the member is read, naming it as the current path segment for errors
          // raised inside.
          json::Reader::PathSegment segment(r, "config");
          req.config = parse_config_json(r);
        } else if (*name == "keep_password_sentinel") {
          if (seen_sentinel) r.fail_data("duplicate field `keep_password_sentinel`");
          seen_sentinel = true;
          json::Reader::PathSegment segment(r, "keep_password_sentinel");
          read_sentinel(r, req.keep_password_sentinel);
        } else {
          r.skip_value();
        }
      }
      if (!seen_config) r.fail_data("missing field `config`");
      break;
    }
    case json::Kind::Array: {
      // The record's positional form, which the same reader accepts for every record.
      r.begin_array();
      if (!r.next_element()) r.fail_data(post_req_length_error(0));
      {
        json::Reader::PathSegment segment(r, size_t{0});
        req.config = parse_config_json(r);
      }
      if (!r.next_element()) r.fail_data(post_req_length_error(1));
      {
        json::Reader::PathSegment segment(r, size_t{1});
        read_sentinel(r, req.keep_password_sentinel);
      }
      // A third element is raised as a syntax error, so json_rejection answers 400 rather than
      // 422.
      if (r.next_element()) r.fail_syntax_ahead("trailing characters");
      break;
    }
    default:
      r.fail_data(fmt::format("invalid type: {}, expected {}", r.describe_unexpected(), kPostReqExpected));
  }
  r.finish();
  return req;
}

// On Windows, the wide variable is converted to UTF-8 with WC_ERR_INVALID_CHARS, so text that
// cannot convert gives n <= 0 and the default. On other systems, bytes that are not valid UTF-8
// give the default.
std::string config_path() {
  constexpr std::string_view kDefault = "quillon.toml";
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"QUILLON_CONFIG_PATH");
  if (!value) return std::string(kDefault);
  const int wide_len = static_cast<int>(wcslen(value));
  if (wide_len == 0) return {};
  // The first call, with no output buffer, returns the byte count needed; the second fills a
  // string of exactly that size.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, wide_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string(kDefault);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, wide_len, text.data(), n, nullptr, nullptr);
  return text;
#else
  const char* value = std::getenv("QUILLON_CONFIG_PATH");
  if (!value || !is_valid_utf8(value)) return std::string(kDefault);
  return value;
#endif
}

namespace {

// Uses the error_code overload, so nothing is thrown. Only whether status reported an error is
// used; the returned file type is ignored, so a directory counts too.
bool entry_exists(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path_from_utf8(path), ec);
  return !ec;
}

// hot_reloaded is written as false in every reply. error is null on success.
std::string save_response(bool ok, const std::string& path, const std::optional<std::string>& error) {
  json::Writer w;
  w.begin_object();
  w.member("ok", ok);
  w.member("written_to", path);
  w.member("hot_reloaded", false);
  w.member("error", error);
  w.end_object();
  return w.take();
}

}  // namespace

// Masks a copy, so the shared configuration keeps its secrets. A cloudflare section that is absent
// stays absent. config_to_json's text is inserted raw under "config".
Task<Response> get_config(AppState state) {
  Config shown = *state.config;
  shown.cgp.admin_pass = kSecretMask;
  if (shown.cloudflare) shown.cloudflare->api_token = kSecretMask;
  const std::string path = config_path();
  json::Writer w;
  w.begin_object();
  w.key("config").raw(config_to_json(shown));
  w.member("config_path", path);
  w.member("file_exists", entry_exists(path));
  w.end_object();
  co_return json_response(w.take());
}

Task<Response> post_config(AppState state, std::string body) {
  // Nothing below waits: two saves never interleave, and the later one wins.
  ConfigPostReq req;
  try {
    req = read_config_post_req(body);
  } catch (const json::ReadError& e) {
    co_return json_rejection(e);
  }
  const Config& running = *state.config;
  // The default sentinel is the mask get_config shows. A form posted back unchanged without a
  // sentinel therefore keeps both secrets: "********" matches and is swapped for the running
  // value.
  const std::string sentinel = req.keep_password_sentinel.value_or(std::string(kSecretMask));
  Config& posted = req.config;
  const std::string path = config_path();
  // The password is compared with the sentinel before any write. On a host or port mismatch the
  // reply is 422 with ok false, and no file is touched.
  if (posted.cgp.admin_pass == sentinel) {
    // The poster need not know the password it keeps, so it may keep it only for the
    // server it was given for: the host as the exact text the CLI connects to.
    if (posted.cgp.host != running.cgp.host || posted.cgp.port != running.cgp.port)
      co_return json_response(save_response(false, path, std::string(kRetypePassword)), 422);
    posted.cgp.admin_pass = running.cgp.admin_pass;
  }
  // The token needs no such check: it is only ever sent to the fixed API base.
  if (posted.cloudflare && posted.cloudflare->api_token == sentinel && running.cloudflare)
    posted.cloudflare->api_token = running.cloudflare->api_token;

  try {
    // Writes the posted configuration to the path; state.config itself is not replaced here.
    write_config_file(posted, path_from_utf8(path));
  } catch (const ConfigWriteError& e) {
    // A serialising failure is the poster's input and gets 400; any other write failure gets 500.
    // Both carry the rendered error in "error".
    if (e.kind() == ConfigWriteError::Kind::Serialise)
      co_return json_response(save_response(false, path, "serialise config: " + e.render()), 400);
    co_return json_response(save_response(false, path, "write config: " + e.render()), 500);
  }
  co_return json_response(save_response(true, path, std::nullopt));
}

// ---------------------------------------------------------------------------------------
// Actions.

ActionResponse ActionResponse::ok(std::string_view domain, std::string summary, Clock::time_point start) {
  // elapsed_ms covers the time from the given start to this call; failure stays empty.
  return ActionResponse{true, std::string(domain), std::move(summary), whole_millis(Clock::now() - start),
                        std::nullopt};
}

ActionResponse ActionResponse::error(std::string_view domain, std::string message, Clock::time_point start) {
  // summary stays empty, which keeps the header's rule that a failure has no summary.
  return ActionResponse{false, std::string(domain), {}, whole_millis(Clock::now() - start), std::move(message)};
}

ActionResponse ActionResponse::from_error(std::string_view domain, const Error& error, Clock::time_point start) {
  return ActionResponse::error(domain, error.render(), start);
}

std::string ActionResponse::to_json() const {
  json::Writer w;
  w.begin_object();
  w.member("ok", is_ok);
  w.member("domain", domain);
  w.member("summary", summary);
  w.member("elapsed_ms", elapsed_ms);
  w.member("error", failure);
  w.end_object();
  return w.take();
}

namespace {

// The refusal text of a name that cannot go into a CLI command line, if it is one.
std::optional<std::string> refused_name(std::string_view name) {
  // Names that pass the quick check cost nothing more. Otherwise check_cli_name's error text is
  // used, with a fixed text if it does not throw.
  if (is_safe_cli_name(name)) return std::nullopt;
  try {
    check_cli_name(name);
  } catch (...) {
    return current_error().render();
  }
  return std::string("invalid domain name");
}

std::string discover_response(bool ok, std::string_view summary, uint64_t elapsed_ms,
                              const std::optional<std::string>& error) {
  json::Writer w;
  w.begin_object();
  w.member("ok", ok);
  w.member("summary", summary);
  w.member("elapsed_ms", elapsed_ms);
  w.member("error", error);
  w.end_object();
  return w.take();
}

}  // namespace

// Every outcome is a 200 JSON reply; success or failure is carried in "ok" and "error".
Task<Response> post_discover(AppState state, NameResolver resolver) {
  const auto start = Clock::now();
  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    const std::string error = "cgp connect: " + current_error().render();
    // A failed connect never touches the store.
    co_return json_response(discover_response(false, "", whole_millis(Clock::now() - start), error));
  }
  // The session is open before the store is asked for: a second discovery logs in at once
  // and then waits for the first.
  const PolicyConfig policy = state.config->policy;
  std::optional<DiscoverySummary> summary;
  std::string failure;
  {
    auto store = co_await state.db->lock();
    try {
      // The store lock is held across the whole discovery, so other store users wait until it
      // ends.
      summary = co_await discover_all(*session, store, policy, resolver);
    } catch (...) {
      failure = current_error().render();
    }
  }
  // Runs after the lock is released, on success and failure alike, so a slow quit does not hold
  // the store.
  co_await CliSession::quit(std::move(*session));
  if (!summary)
    co_return json_response(discover_response(false, "", whole_millis(Clock::now() - start), failure));
  // The automatic local addresses change only after a successful discovery. A failure to set them
  // does not change the reply.
  ignore_failure([&] { state.auto_local_ips->set(summary->auto_local_ips); });
  const std::string text = discovery_summary_text(*summary);
  co_return json_response(discover_response(true, text, whole_millis(Clock::now() - start), std::nullopt));
}

Task<ActionResponse> domain_discover(AppState state, std::string name) {
  const auto start = Clock::now();
  if (auto refused = refused_name(name))
    co_return ActionResponse::error(cut_body_text(name), std::move(*refused), start);
  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    co_return ActionResponse::from_error(name, current_error(), start);
  }
  std::optional<CertState> cert_state;
  std::optional<Error> failure;
  {
    auto store = co_await state.db->lock();
    try {
      cert_state = co_await discover_domain(*session, store, name);
    } catch (...) {
      failure = current_error();
    }
  }
  co_await CliSession::quit(std::move(*session));
  // cert_state is empty only when the catch ran, so failure is set whenever it is read here.
  if (!cert_state) co_return ActionResponse::from_error(name, *failure, start);
  co_return ActionResponse::ok(name, std::string(cert_state_name(*cert_state)), start);
}

Task<ActionResponse> domain_renew(AppState state, std::string name) {
  const auto start = Clock::now();
  if (auto refused = refused_name(name))
    co_return ActionResponse::error(cut_body_text(name), std::move(*refused), start);
  std::optional<Error> failure;
  try {
    // Named, not a default argument inside the co_await: g++ 12 destroys such temporaries
    // twice.
    RenewOptions options;
    RenewOutcome outcome = co_await renew_domain(state, name, std::move(options));
    co_return ActionResponse::ok(name, "renewed " + renew_summary(outcome), start);
  } catch (...) {
    failure = current_error();
  }
  co_return ActionResponse::from_error(name, *failure, start);
}

Task<ActionResponse> domain_disable(AppState state, std::string name) {
  const auto start = Clock::now();
  if (auto refused = refused_name(name))
    co_return ActionResponse::error(cut_body_text(name), std::move(*refused), start);
  // disable_domain reports its problems through kind instead of throwing here. Only a refusal by
  // the store gives ok false; push problems still report ok, since the store row was disabled.
  DisableOutcome outcome = co_await disable_domain(state, name);
  switch (outcome.kind) {
    case DisableOutcome::Kind::StoreRefused:
      co_return ActionResponse::error(name, "db set_status: " + outcome.error, start);
    case DisableOutcome::Kind::PushSkipped:
      co_return ActionResponse::ok(name, fmt::format("DB disabled; CGP push skipped (connect failed: {})", outcome.error),
                                   start);
    case DisableOutcome::Kind::PushFailed:
      co_return ActionResponse::ok(name, "DB disabled; CGP push failed: " + outcome.error, start);
    case DisableOutcome::Kind::Done:
      break;
  }
  co_return ActionResponse::ok(name, "DB status set + CGP CertificateType=Disabled", start);
}

// Pushes Enabled to the server first. Only if that succeeds is a Disabled row set to Pending and
// the event logged. A second lock then rediscovers, so other tasks may use the store between the
// two steps.
Task<ActionResponse> domain_enable(AppState state, std::string name) {
  const auto start = Clock::now();
  if (auto refused = refused_name(name))
    co_return ActionResponse::error(cut_body_text(name), std::move(*refused), start);
  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    co_return ActionResponse::from_error(name, current_error(), start);
  }
  std::optional<Error> push_failure;
  try {
    co_await set_certificate_type(*session, name, std::string(kCertTypeEnabled));
  } catch (...) {
    push_failure = current_error();
  }
  if (push_failure) {
    // On a failed push the store is left as it was.
    co_await CliSession::quit(std::move(*session));
    co_return ActionResponse::from_error(name, *push_failure, start);
  }
  {
    auto store = co_await state.db->lock();
    ignore_failure([&] {
      std::optional<DomainRecord> row = get_domain(store.conn(), name);
      // Only a Disabled row moves to Pending; a missing row or any other status is left untouched.
      if (row && row->status == DomainStatus::Disabled) {
        row->status = DomainStatus::Pending;
        upsert_domain(store.conn(), *row);
      }
    });
    // Kept separate from the update, so the event is still logged when the upsert fails.
    ignore_failure([&] {
      log_event(store.conn(), name, "enable", std::string("CertificateType=Enabled pushed; DB Disabled cleared"));
    });
  }
  std::optional<CertState> cert_state;
  std::string rediscover_failure;
  {
    auto store = co_await state.db->lock();
    try {
      cert_state = co_await discover_domain(*session, store, name);
    } catch (...) {
      rediscover_failure = current_error().render();
    }
  }
  co_await CliSession::quit(std::move(*session));
  // A failed rediscovery still reports ok, because the push to the server succeeded; the failure
  // text is kept in the summary.
  if (!cert_state)
    co_return ActionResponse::ok(
        name, fmt::format("CGP CertificateType=Enabled (re-discover failed: {})", rediscover_failure), start);
  co_return ActionResponse::ok(
      name, fmt::format("CGP CertificateType=Enabled \xC2\xB7 DB status now reflects: {}", cert_state_name(*cert_state)),
      start);
}

// Only the length is checked here, not refused_name. The probe runs with the running configuration
// and the given API base.
Task<ActionResponse> domain_test_renewal(AppState state, std::string name, std::string cloudflare_api_base) {
  const auto start = Clock::now();
  // Such a name is kept nowhere, not even among the probe results the state view shows.
  if (auto refused = name_too_long(name))
    co_return ActionResponse::error(cut_body_text(name), std::move(*refused), start);
  ProbeResult result = co_await run_probe(*state.config, name, std::move(cloudflare_api_base));
  // The result is kept whether the probe passed or failed. A failure to keep it does not change
  // the reply.
  ignore_failure([&] { state.probes->put(name, result); });
  if (result.ok)
    co_return ActionResponse::ok(name, fmt::format("{} \xC2\xB7 {}", result.challenge_type, result.message), start);
  co_return ActionResponse::error(name, fmt::format("{}: {}", result.challenge_type, result.message), start);
}

Task<ActionResponse> domain_test_renewal(AppState state, std::string name) {
  // Uses CLOUDFLARE_API_BASE as the production base.
  return domain_test_renewal(std::move(state), std::move(name), std::string(CLOUDFLARE_API_BASE));
}

// ---------------------------------------------------------------------------------------
// The route table.

namespace {

// The page's buttons act on the mail server, so no other site may frame it and trick a
// click on them.
Task<Response> serve_index(AppState, Request) {
  // Both headers are sent: X-Frame-Options for older browsers and frame-ancestors for those that
  // follow CSP.
  co_return Response{200,
                     std::string(kHtmlType),
                     std::string(index_page()),
                     {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}},
                     {}};
}

using Action = Task<ActionResponse> (*)(AppState, std::string);

// Always answers 200; the action's success is only in the JSON "ok" member.
Task<Response> run_action(Action action, AppState state, std::string name) {
  ActionResponse reply = co_await action(std::move(state), std::move(name));
  co_return json_response(reply.to_json());
}

// Not a coroutine itself: the task must not refer to the lambda object.
Handler action_route(Action action) {
  // The lambda captures the function pointer by value and moves the name out of the request; the
  // body is not used.
  return [action](AppState s, Request r) { return run_action(action, std::move(s), std::move(r.name)); };
}


}  // namespace

// Only POST /api/config reads its body as JSON. The other routes use the default clock or resolver
// through their lambdas.
std::vector<Route> dashboard_routes() {
  return {
      {"GET", "/", BodyUse::Ignored, serve_index},
      {"GET", "/api/state", BodyUse::Ignored, [](AppState s, Request) { return get_state(std::move(s)); }},
      {"POST", "/api/discover", BodyUse::Ignored, [](AppState s, Request) { return post_discover(std::move(s)); }},
      {"GET", "/api/config", BodyUse::Ignored, [](AppState s, Request) { return get_config(std::move(s)); }},
      {"POST", "/api/config", BodyUse::Json,
       [](AppState s, Request r) { return post_config(std::move(s), std::move(r.body)); }},
      {"POST", "/api/domain/{name}/renew", BodyUse::Ignored, action_route(domain_renew)},
      {"POST", "/api/domain/{name}/enable", BodyUse::Ignored, action_route(domain_enable)},
      {"POST", "/api/domain/{name}/disable", BodyUse::Ignored, action_route(domain_disable)},
      {"POST", "/api/domain/{name}/discover", BodyUse::Ignored, action_route(domain_discover)},
      {"POST", "/api/domain/{name}/test-renewal", BodyUse::Ignored, action_route(domain_test_renewal)},
  };
}

}  // namespace quillon::web
