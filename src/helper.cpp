#include "helper.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "db.hpp"
#include "discovery.hpp"
#include "logging.hpp"
#include "notify.hpp"
#include "renewal.hpp"
#include "timefmt.hpp"
#include "utf8.hpp"

namespace quillon {

namespace {

constexpr const char* kTarget = "quillon::helper";

// The letter after the backslash for a byte the quoted form escapes, else 0.
char cgp_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
      return c;
    case '\r':
      return 'r';
    case '\n':
      return 'n';
    default:
      return 0;
  }
}

// `head`, then `text` in the quoted form, then `tail`, built in text's own buffer: a reply
// of a megabyte is not copied once more.
std::string frame_quoted(std::string_view head, std::string text, std::string_view tail) {
  std::size_t escapes = 0;
  for (char c : text) escapes += cgp_escape(c) != 0 ? 1 : 0;
  const std::size_t length = text.size();
  text.resize(head.size() + 1 + length + escapes + 1 + tail.size());
  char* out = text.data();
  std::size_t at = text.size() - tail.size();
  std::copy(tail.begin(), tail.end(), out + at);
  out[--at] = '"';
  // Back to front: every byte moves right, so none is overwritten before it is read.
  for (std::size_t i = length; i-- > 0;) {
    const char c = out[i];
    if (const char letter = cgp_escape(c)) {
      out[--at] = letter;
      out[--at] = '\\';
    } else {
      out[--at] = c;
    }
  }
  out[--at] = '"';
  std::copy(head.begin(), head.end(), out);
  return text;
}

}  // namespace

std::string quote_cgp_string(std::string_view text) { return frame_quoted({}, std::string(text), {}); }

// ---- Protocol core ----

namespace helper {

void LineFramer::push(std::string_view bytes) {
  // Bytes of a line being skipped are dropped up to its LF as they come (once that LF has
  // come, the buffer holds it and later bytes queue behind it).
  if (skipping_ && buffer_.empty()) {
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) return;
    buffer_.clear();
    start_ = scan_ = 0;
    buffer_ += '\n';  // next() ends the skip at this LF
    bytes.remove_prefix(lf + 1);
  }
  buffer_.append(bytes);
}

void LineFramer::consume_to(std::size_t end) {
  start_ = scan_ = end;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  } else if (start_ >= kReadChunk) {
    buffer_.erase(0, start_);
    start_ = scan_ = 0;
  }
}

LineFramer::Event LineFramer::judge(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) {
    // A few hundred bytes hold more characters than the log keeps.
    return TooLong{truncate_for_log(utf8_lossy(line.substr(0, 1024)))};
  }
  if (!is_valid_utf8(line)) return Invalid{};
  return Line{std::string(line)};
}

std::optional<LineFramer::Event> LineFramer::next() {
  if (skipping_) {
    auto lf = buffer_.find('\n', start_);
    if (lf == std::string::npos && !eof_) return std::nullopt;
    skipping_ = false;
    consume_to(lf == std::string::npos ? buffer_.size() : lf + 1);
    return TooLong{std::exchange(excerpt_, {})};
  }
  auto lf = buffer_.find('\n', scan_);
  if (lf != std::string::npos) {
    std::string_view all(buffer_);
    Event event = judge(all.substr(start_, lf - start_));
    consume_to(lf + 1);
    return event;
  }
  scan_ = buffer_.size();
  std::size_t pending = buffer_.size() - start_;
  // One byte more than the limit may still be the CR of the line end.
  if (pending > kMaxLine + 1) {
    excerpt_ = std::get<TooLong>(judge(std::string_view(buffer_).substr(start_))).excerpt;
    skipping_ = true;
    buffer_.clear();
    start_ = scan_ = 0;
    return next();
  }
  if (eof_ && pending > 0) {
    Event event = judge(std::string_view(buffer_).substr(start_));
    consume_to(buffer_.size());
    return event;
  }
  return std::nullopt;
}

Step interpret_line(std::string_view trimmed) {
  if (trimmed.empty()) return Blank{};
  auto first = trimmed.find(' ');
  if (first == std::string_view::npos) return FrameError{"missing verb"};
  std::string_view seq = trimmed.substr(0, first);
  std::string_view after = trimmed.substr(first + 1);
  auto second = after.find(' ');
  std::string_view verb = after.substr(0, second);
  if (verb.empty()) return FrameError{"missing verb"};
  std::string_view rest;
  if (second != std::string_view::npos) rest = trim_white_space(after.substr(second + 1));

  std::string upper = to_upper_full(verb);
  if (upper == "INTF") return Reply{interface_reply(seq)};
  if (upper == "QUIT") return Quit{};
  if (upper == "REQ") return Request{std::string(seq), std::string(rest)};
  return Reply{
      result_reply(seq, RequestResult::error(fmt::format("unknown verb: {}", cut_body_text(upper))))};
}

std::string interface_reply(std::string_view seq) { return fmt::format("{} INTF 1", seq); }

std::string result_reply(std::string_view seq, RequestResult result) {
  return frame_quoted(fmt::format("{} RESP {{{}=", seq, result.ok ? "data" : "error"), std::move(result.text),
                      ";}");
}

}  // namespace helper

// ---- Commands ----

namespace {

std::string not_after_text(const DomainRecord& row) {
  return row.not_after ? format_rfc3339_offset(*row.not_after) : std::string();
}

RequestResult status_command(const DomainRecord& row) {
  return RequestResult::data(
      fmt::format("domain={};status={};not_after={};fingerprint={};attempt_count={};last_error={};",
                  row.domain, to_text(row.status), not_after_text(row), row.fingerprint.value_or(""),
                  row.attempt_count, row.last_error.value_or("")));
}

void append_managed_item(std::string& out, const DomainRecord& row) {
  fmt::format_to(std::back_inserter(out), "{{domain=\"{}\";status=\"{}\";not_after=\"{}\";}}", row.domain,
                 to_text(row.status), not_after_text(row));
}

// The failure of a refused name, in the words of the command's own failure.
std::optional<std::string> refused_name(const std::string& domain) {
  try {
    check_cli_name(domain);
  } catch (...) {
    return current_error().render();
  }
  return std::nullopt;
}

Task<RequestResult> status(AppState state, std::string domain) {
  // No row can hold such a name: the store is not asked.
  if (auto refused = name_too_long(domain)) co_return RequestResult::error(std::move(*refused));
  auto store = co_await state.db->lock();
  std::optional<DomainRecord> row;
  try {
    row = get_domain(store.conn(), domain);
  } catch (...) {
    co_return RequestResult::error(fmt::format("db error: {}", current_error().render()));
  }
  if (!row) co_return RequestResult::error(fmt::format("unknown domain: {}", domain));
  co_return status_command(*row);
}

Task<RequestResult> discover(AppState state, NameResolver resolver) {
  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    co_return RequestResult::error(fmt::format("cgp connect: {}", current_error().render()));
  }
  const PolicyConfig policy = state.config->policy;
  DiscoverySummary summary;
  {
    auto store = co_await state.db->lock();
    try {
      summary = co_await discover_all(*session, store, policy, resolver);
    } catch (...) {
      // The session closes without QUIT when it goes out of scope.
      co_return RequestResult::error(fmt::format("discover failed: {}", current_error().render()));
    }
  }
  co_await CliSession::quit(std::move(*session));
  ignore_failure([&] { state.auto_local_ips->set(summary.auto_local_ips); });
  co_return RequestResult::data(discovery_summary_text(summary));
}

Task<RequestResult> renew_now(AppState state, std::string domain, NameResolver resolver) {
  if (auto refused = refused_name(domain))
    co_return RequestResult::error(fmt::format("renew {}: {}", cut_body_text(domain), *refused));
  std::string failure;
  try {
    RenewOptions options;
    options.resolver = std::move(resolver);
    RenewOutcome outcome = co_await renew_domain(state, domain, std::move(options));
    co_return RequestResult::data(fmt::format("renewed {} {}", domain, renew_summary(outcome)));
  } catch (...) {
    failure = current_error().render();
  }
  // The reply waits for the mail attempt; its outcome changes nothing.
  NotifyEvent event = IssuanceFailed{domain, failure};
  co_await notify_or_warn(*state.smtp, std::move(event));
  co_return RequestResult::error(fmt::format("renew {}: {}", domain, failure));
}

// The list is written as the rows are read, one row in memory at a time, and other tasks
// take their turns during the walk while the lock stays held.
Task<RequestResult> list_managed(AppState state) {
  auto store = co_await state.db->lock();
  std::string list = "(";
  try {
    auto rows = DomainCursor::managed(store.conn());
    int64_t count = 0;
    while (const DomainRecord* row = rows.next()) {
      if (count > 0) list += ',';
      append_managed_item(list, *row);
      if (++count % Store::kRowsPerTurn == 0) co_await yield_to_others();
    }
  } catch (...) {
    co_return RequestResult::error(fmt::format("list managed: {}", current_error().render()));
  }
  list += ')';
  co_return RequestResult::data(std::move(list));
}

Task<RequestResult> disable_cert(AppState state, std::string domain) {
  if (auto refused = refused_name(domain))
    co_return RequestResult::error(fmt::format("set_status: {}", *refused));
  DisableOutcome outcome = co_await disable_domain(state, domain);
  switch (outcome.kind) {
    case DisableOutcome::Kind::StoreRefused:
      co_return RequestResult::error(fmt::format("set_status: {}", outcome.error));
    case DisableOutcome::Kind::PushSkipped:
      co_return RequestResult::data(
          fmt::format("disabled {} in DB; CGP push skipped (connect failed: {})", domain, outcome.error));
    case DisableOutcome::Kind::PushFailed:
      co_return RequestResult::data(
          fmt::format("disabled {} in DB; CGP push failed: {}", domain, outcome.error));
    case DisableOutcome::Kind::Done:
      break;
  }
  co_return RequestResult::data(fmt::format("disabled {} (DB + CGP)", domain));
}

Task<RequestResult> domain_created(AppState state, std::string domain) {
  if (auto refused = refused_name(domain))
    co_return RequestResult::error(fmt::format("discover {}: {}", cut_body_text(domain), *refused));
  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    co_return RequestResult::error(fmt::format("cgp connect: {}", current_error().render()));
  }
  CertState cert_state = CertState::NoCert;
  {
    auto store = co_await state.db->lock();
    try {
      cert_state = co_await discover_domain(*session, store, domain);
    } catch (...) {
      co_return RequestResult::error(fmt::format("discover {}: {}", domain, current_error().render()));
    }
  }
  co_await CliSession::quit(std::move(*session));
  co_return RequestResult::data(fmt::format("domainCreated {} -> {}", domain, cert_state_name(cert_state)));
}

Task<RequestResult> domain_deleted(AppState state, std::string domain) {
  // No row can hold such a name, and no log row shall.
  if (auto refused = name_too_long(domain)) co_return RequestResult::error(std::move(*refused));
  auto store = co_await state.db->lock();
  ignore_failure([&] { set_status(store.conn(), domain, DomainStatus::Disabled); });
  ignore_failure([&] { log_event(store.conn(), domain, "domain-deleted", std::nullopt); });
  co_return RequestResult::data(fmt::format("marked {} disabled", domain));
}

}  // namespace

Task<RequestResult> handle_request(AppState state, std::string args, NameResolver resolver) {
  SettingsDict dict;
  try {
    dict = parse_dict(args, kDictKeysLimit);
  } catch (...) {
    co_return RequestResult::error(fmt::format("malformed args: {}", current_error().message()));
  }
  auto command_it = dict.find("command");
  if (command_it == dict.end()) co_return RequestResult::error("missing command field");
  const std::string command = unquote(command_it->second);
  std::optional<std::string> domain;
  if (auto it = dict.find("domain"); it != dict.end()) domain = unquote(it->second);

  if (command == "discover") co_return co_await discover(std::move(state), std::move(resolver));
  if (command == "listManaged") co_return co_await list_managed(std::move(state));
  const bool known = command == "status" || command == "renewNow" || command == "disableCert" ||
                     command == "domainCreated" || command == "domainDeleted";
  if (!known) co_return RequestResult::error(fmt::format("unknown command: {}", cut_body_text(command)));
  if (!domain) co_return RequestResult::error(fmt::format("{} requires domain= arg", command));

  if (command == "status") co_return co_await status(std::move(state), std::move(*domain));
  if (command == "renewNow")
    co_return co_await renew_now(std::move(state), std::move(*domain), std::move(resolver));
  if (command == "disableCert") co_return co_await disable_cert(std::move(state), std::move(*domain));
  if (command == "domainCreated") co_return co_await domain_created(std::move(state), std::move(*domain));
  co_return co_await domain_deleted(std::move(state), std::move(*domain));
}

// ---- The loop around standard input and output ----

namespace {

// One read of standard input on the blocking pool: the bytes, empty at the end of input.
Task<std::string> read_stdin_chunk() {
  co_return co_await run_blocking([] {
    std::string data(helper::kReadChunk, '\0');
#ifdef _WIN32
    int n = ::_read(0, data.data(), static_cast<unsigned>(data.size()));
#else
    ssize_t n;
    do {
      n = ::read(0, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
#endif
    // No standard input at all (a service has none) reads as an empty one.
    if (n < 0 && errno == EBADF) n = 0;
    if (n < 0) throw Error("read stdin", errno_text(errno));
    data.resize(static_cast<size_t>(n));
    return data;
  });
}

// Standard output is written through the descriptor, not through stdio: nothing the
// process holds can keep a finished reply back, and no stdio lock is held by a pool
// thread blocked on a full pipe when the program exits.
Task<void> write_stdout(std::string bytes) {
  // A named job, not a temporary inside the co_await: g++ 12 would destroy that twice.
  auto job = [bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
      int n = ::_write(1, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
      ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n < 0) throw Error("write stdout", errno_text(errno));
      done += static_cast<std::size_t>(n);
    }
  };
  co_await run_blocking(std::move(job));
}

// The reply, CR LF, then the flush, each awaited before the next. Unbuffered writes leave
// nothing to flush; the step stays so that a buffered stream could slot in unchanged.
Task<void> send_reply(std::string line) {
  co_await write_stdout(std::move(line));
  std::string line_end = "\r\n";
  co_await write_stdout(std::move(line_end));
  co_await run_blocking([] {});
}

Task<void> serve(AppState state) {
  helper::LineFramer framer;
  while (true) {
    auto event = framer.next();
    if (!event) {
      if (framer.done()) co_return;
      std::string chunk = co_await read_stdin_chunk();
      if (chunk.empty())
        framer.finish();
      else
        framer.push(chunk);
      continue;
    }
    if (std::holds_alternative<helper::LineFramer::Invalid>(*event))
      throw Error("stream did not contain valid UTF-8");
    if (auto* too_long = std::get_if<helper::LineFramer::TooLong>(&*event)) {
      LOG_WARN(kTarget, "frame parse failed", logging::plain("line", too_long->excerpt),
               logging::plain("error", "line too long"));
      continue;
    }
    std::string_view line = trim_white_space(std::get<helper::LineFramer::Line>(*event).text);
    LOG_DEBUG(kTarget, "helper recv", logging::plain("line", cut_body_text(line)));
    helper::Step step = helper::interpret_line(line);
    if (auto* error = std::get_if<helper::FrameError>(&step)) {
      LOG_WARN(kTarget, "frame parse failed", logging::plain("line", cut_body_text(line)),
               logging::plain("error", error->error));
    } else if (auto* reply = std::get_if<helper::Reply>(&step)) {
      co_await send_reply(std::move(reply->line));
    } else if (auto* request = std::get_if<helper::Request>(&step)) {
      RequestResult result = co_await handle_request(state, std::move(request->rest));
      co_await send_reply(helper::result_reply(request->seq, std::move(result)));
    } else if (std::holds_alternative<helper::Quit>(step)) {
      co_return;
    }
  }
}

}  // namespace

Task<void> run_helper_loop(AppState state) {
  try {
    co_await serve(std::move(state));
  } catch (...) {
    LOG_WARN("quillon", "helper loop exited", logging::plain("error", current_error().render()));
  }
}

}  // namespace quillon
