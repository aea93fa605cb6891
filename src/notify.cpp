/*
 * Turns a notification event into a plain-text mail and delivers it over a bare SMTP dialogue on
 * one TCP socket. send_notification checks the settings and the per-event toggles, builds the
 * subject and body, connects under a timeout, then runs banner, EHLO, MAIL FROM, one RCPT TO per
 * recipient, DATA, the message and QUIT, each command followed by expect_reply. SmtpReader splits
 * the socket's bytes into lines, which smtp_read_reply checks against the expected code under one
 * deadline and one byte budget per reply. The body passes through fold_lines and then dot_stuff
 * before it reaches the wire. notify_or_warn wraps any sender so that a failure ends as a log
 * warning.
 */
#include "notify.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "error.hpp"
#include "logging.hpp"
#include "tcp_connect.hpp"
#include "utf8.hpp"

namespace quillon {

using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillon::notify";

constexpr const char* kReadTimedOut = "smtp read timed out";
constexpr const char* kReplyTooLong = "smtp reply longer than 64 KiB";
constexpr const char* kWriteTimedOut = "smtp write timed out";
constexpr const char* kClosed = "smtp connection closed";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kNoRecipients = "smtp.recipients is empty";
constexpr const char* kUnsafeSetting = "smtp.{} holds CR, LF or NUL";
constexpr const char* kUnsafeLine = "refusing to send an SMTP line holding CR, LF or NUL; nothing was sent";

// The three-byte view is needed: the plain literal would stop at its NUL, and NUL would never be
// searched for.
bool holds_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Plain ", " join with no quoting, for the To header and the body's lists.
std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Each item goes through quote, inside brackets, so {a, b} becomes [quote(a), quote(b)]; only
// debug_form uses it, for log text.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(items[i]);
  }
  return out + "]";
}

const std::string& event_domain(const NotifyEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.domain; }, event);
}

// Tied to the order of NotifyEvent's alternatives: indexes 0 to 2 map to issuance_failed,
// sans_shrunk and no_dns, and any other index to not_local. mail_subject's kTexts depends on the
// same order.
bool event_enabled(const EventToggles& events, const NotifyEvent& event) {
  switch (event.index()) {
    case 0:
      return events.issuance_failed;
    case 1:
      return events.sans_shrunk;
    case 2:
      return events.no_dns;
    default:
      return events.not_local;
  }
}

// as_tuple hands back the error as a value, so it can be thrown as an Error carrying
// io_error_text.
Task<void> write_all(tcp::socket& socket, std::string_view bytes) {
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto [ec, n] = co_await asio::async_write(socket, buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(io_error_text(ec));
}

// A server that stops reading would otherwise hold the sending task for ever.
Task<void> write_within(tcp::socket& socket, std::string_view bytes,
                        std::chrono::steady_clock::duration limit) {
  // A false result from with_timeout is treated as the limit having passed before the write
  // finished.
  const bool written = co_await with_timeout(limit, write_all(socket, bytes));
  if (!written) throw Error(kWriteTimedOut);
}

// One step of the dialogue: a bad reply ends the send with the step's context.
Task<void> expect_reply(SmtpReader& reader, std::string_view code, std::string context,
                        std::chrono::steady_clock::duration reply_limit) {
  // Only Error is caught here; the stored failure is rethrown after the handler, wrapped in the
  // step's context such as "EHLO reply". Any other exception passes on unwrapped.
  std::optional<Error> failure;
  try {
    co_await smtp_read_reply(reader, code, reply_limit);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) throw Error(std::move(context), *failure);
}

// Errors are ignored because this runs from Closer's destructor and after QUIT, when the socket
// may already be shut.
void close_quietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// Log form of an event: every string is quoted, so stray line breaks in a domain or error stay
// visible in the log.
std::string debug_form(const NotifyEvent& event) {
  struct Visitor {
    std::string operator()(const IssuanceFailed& e) const {
      return fmt::format("IssuanceFailed {{ domain: {}, error: {} }}", quote(e.domain), quote(e.error));
    }
    std::string operator()(const SansShrunk& e) const {
      return fmt::format("SansShrunk {{ domain: {}, lost: {}, kept: {} }}", quote(e.domain),
                         quoted_list(e.lost), quoted_list(e.kept));
    }
    std::string operator()(const NoDns& e) const {
      return fmt::format("NoDns {{ domain: {}, names: {} }}", quote(e.domain), quoted_list(e.names));
    }
    std::string operator()(const NotLocal& e) const {
      return fmt::format("NotLocal {{ domain: {}, name: {}, resolved: {} }}", quote(e.domain), quote(e.name),
                         quoted_list(e.resolved));
    }
  };
  return std::visit(Visitor{}, event);
}

std::string mail_subject(const SmtpConfig& smtp, const NotifyEvent& event) {
  static constexpr std::array<std::string_view, 4> kTexts = {
      "cert issuance FAILED", "new cert covers FEWER SANs", "DNS resolution failure",
      "resolves to non-local IP"};
  // kTexts is indexed by event.index(), in the same order as event_enabled; with no subject_prefix
  // set, the prefix is "[quillon]".
  std::string subject = fmt::format("{} {}: {}", smtp.subject_prefix.value_or("[quillon]"),
                                    event_domain(event), kTexts[event.index()]);
  // The subject goes into a header line, so CR and LF become spaces; a domain holding a line break
  // would otherwise add headers.
  for (char& c : subject) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return subject;
}

// stamp is formatted once, and Visitor holds it by reference; the local outlives the visit.
std::string mail_body(const NotifyEvent& event, SysTime now) {
  const std::string stamp = format_rfc3339_offset(now);
  struct Visitor {
    const std::string& stamp;
    std::string operator()(const IssuanceFailed& e) const {
      return fmt::format("Time:   {}\nDomain: {}\nError:  {}\n", stamp, e.domain, e.error);
    }
    std::string operator()(const SansShrunk& e) const {
      return fmt::format(
          "Time:   {}\nDomain: {}\nLost SANs: {}\nKept SANs: {}\n\nThis usually means an alias's DNS or IP "
          "no "
          "longer satisfies the eligibility filter.\n",
          stamp, e.domain, join(e.lost), join(e.kept));
    }
    std::string operator()(const NoDns& e) const {
      return fmt::format("Time:   {}\nDomain: {}\nNo DNS for: {}\n", stamp, e.domain, join(e.names));
    }
    std::string operator()(const NotLocal& e) const {
      return fmt::format("Time:   {}\nDomain: {}\nName: {}\nResolves to (none of which are local): {}\n",
                         stamp, e.domain, e.name, join(e.resolved));
    }
  };
  return std::visit(Visitor{stamp}, event);
}

// Splits each line longer than 997 bytes by inserting a bare LF; existing line ends are copied
// unchanged. Example: a 2000-byte ASCII line leaves as pieces of 997, 997 and 6 bytes.
std::string fold_lines(std::string_view body) {
  // 997 bytes, one possible stuffing dot and CR LF come to 1000, the SMTP line limit.
  constexpr std::size_t kLongestPiece = 997;
  std::string out;
  out.reserve(body.size() + body.size() / kLongestPiece + 1);
  std::size_t pos = 0;
  while (pos < body.size()) {
    // When no line end remains, find returns npos and min turns it into body.size().
    const std::size_t end = std::min(body.find_first_of("\r\n", pos), body.size());
    std::size_t start = pos;
    while (end - start > kLongestPiece) {
      // The cut comes from utf8_cut_point, given the 997-byte mark and the piece's start, so the
      // split is chosen by that function rather than at a fixed byte.
      const std::size_t cut = utf8_cut_point(body, start + kLongestPiece, start);
      out.append(body.substr(start, cut - start));
      out += '\n';
      start = cut;
    }
    out.append(body.substr(start, end - start));
    if (end == body.size()) break;
    // CR LF is kept as one pair; a lone CR or a lone LF advances one byte.
    const std::size_t next =
        end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
    out.append(body.substr(end, next - end));
    pos = next;
  }
  return out;
}

// Doubles a leading dot on every line and ends every line with CR LF, so a body line holding only
// "." cannot end DATA early. Example: "a\n.b" becomes "a\r\n..b". The last line gets no CR LF;
// send_notification adds it.
std::string dot_stuff(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  std::size_t pos = 0;
  while (pos < body.size()) {
    // A lone CR ends a line as LF and CR LF do: no bare CR may reach the wire, and a "."
    // after it starts a line the server sees.
    const std::size_t end = body.find_first_of("\r\n", pos);
    const std::string_view line =
        body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.front() == '.') out += '.';
    out += line;
    if (end == std::string_view::npos) break;
    out += "\r\n";
    pos = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

std::string mail_date(SysTime t) {
  // The list starts at Thursday because day 0 is 1970-01-01.
  static constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const CivilTime c = to_civil(secs);
  // The format below writes the year as four digits, so years outside 0 to 9999 are refused.
  if (c.year < 0 || c.year > 9999)
    throw Error(fmt::format("cannot write the year {} in a mail date", c.year));
  // Whole days since 1970-01-01, a Thursday, rounded down for times before it.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  // Example: secs = -1 gives days = (-1 - 86399) / 86400 = -1, and ((-1 % 7) + 7) % 7 = 6, which
  // is "Wed", the day before the epoch.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday], c.day, kMonths[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

// The line must start with the code. A matching line of fewer than 4 bytes counts as complete, a
// fourth byte of '-' means more lines follow, and ' ' ends the reply. Example: "250-SIZE" is More,
// "250 OK" is Complete, and "2500" throws.
ReplyLine check_reply_line(std::string_view line, std::string_view code) {
  if (line.size() < code.size() || line.substr(0, code.size()) != code)
    throw Error(fmt::format("expected SMTP {}, got: {}", code, cut_body_text(line)));
  if (line.size() < 4) return ReplyLine::Complete;
  if (line[3] == '-') return ReplyLine::More;
  if (line[3] == ' ') return ReplyLine::Complete;
  throw Error(fmt::format("malformed SMTP line: {}", cut_body_text(line)));
}

// Returns the next line including its LF, or the remaining bytes at end of stream, or nullopt when
// the stream ended with nothing pending; scanned_ marks how far pending_ has already been
// searched.
Task<std::optional<std::string>> SmtpReader::read_line(std::size_t limit) {
  while (true) {
    // Only bytes not looked at before, and none past the limit: a peer that never sends an
    // LF costs one pass over what it sent, and no more than the limit is kept.
    const std::size_t lf = pending_.find('\n', scanned_);
    // A line is returned only when it fits the limit: an LF at index lf makes a line of lf + 1
    // bytes.
    if (lf != std::string::npos && lf < limit) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      scanned_ = 0;
      if (!is_valid_utf8(line)) throw Error(kNotUtf8);
      co_return line;
    }
    if (pending_.size() > limit || (lf != std::string::npos && lf >= limit)) throw Error(kReplyTooLong);
    scanned_ = pending_.size();
    if (eof_) {
      if (pending_.empty()) co_return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (!is_valid_utf8(line)) throw Error(kNotUtf8);
      co_return line;
    }
    auto [ec, n] =
        co_await socket_->async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    // The bytes are appended before the error is checked, so data that arrives together with end
    // of stream is kept.
    pending_.append(buffer_.data(), n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      throw Error(io_error_text(ec));
    }
  }
}

Task<void> smtp_send_line(tcp::socket& socket, std::string line, std::chrono::steady_clock::duration limit) {
  // The check comes before any write, so a refused line sends nothing at all.
  if (holds_line_break(line)) throw Error(kUnsafeLine);
  // One write of the same bytes as the line and its CR LF written one after the other.
  std::string wire;
  wire.reserve(line.size() + 2);
  wire.append(line);
  wire += "\r\n";
  co_await write_within(socket, wire, limit);
}

namespace {

// used adds up every line of one reply, so a long run of continuation lines shares a single
// kSmtpReplyLimit budget.
Task<void> read_reply_lines(SmtpReader& reader, std::string code) {
  std::size_t used = 0;
  while (true) {
    auto line = co_await reader.read_line(kSmtpReplyLimit - used);
    // End of stream in the middle of a reply is an error, not an empty reply.
    if (!line) throw Error(kClosed);
    used += line->size();
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (check_reply_line(text, code) == ReplyLine::Complete) co_return;
  }
}

}  // namespace

Task<void> smtp_read_reply(SmtpReader& reader, std::string_view code,
                           std::chrono::steady_clock::duration limit) {
  // One deadline for the whole reply: a server that keeps a reply going one continuation
  // line at a time would otherwise hold the send for ever.
  const bool complete = co_await with_timeout(limit, read_reply_lines(reader, std::string(code)));
  if (!complete) throw Error(kReadTimedOut);
}

Task<void> send_notification(const SmtpConfig& smtp_in, NotifyEvent event, SmtpTimeouts timeouts) {
  // A copy: the caller's settings need not outlive the first suspension.
  const SmtpConfig smtp = smtp_in;
  // A disabled sender returns before any setting is checked, so incomplete settings cause no
  // error.
  if (!smtp.enabled) {
    LOG_DEBUG(kTarget, "notify disabled — would have sent", logging::plain("event", debug_form(event)));
    co_return;
  }
  if (!event_enabled(smtp.events, event)) {
    LOG_DEBUG(kTarget, "notify event class disabled in config", logging::plain("event", debug_form(event)));
    co_return;
  }
  const std::string subject = mail_subject(smtp, event);
  const std::string body = mail_body(event, std::chrono::system_clock::now());
  // The empty-recipients check runs after the message text is built and before any connection is
  // made.
  if (smtp.recipients.empty()) throw Error(kNoRecipients);
  // Each of these goes into a command line: a line break would smuggle in commands of its own.
  if (holds_line_break(smtp.helo)) throw Error(fmt::format(kUnsafeSetting, "helo"));
  if (holds_line_break(smtp.from)) throw Error(fmt::format(kUnsafeSetting, "from"));
  for (const auto& r : smtp.recipients) {
    if (holds_line_break(r)) throw Error(fmt::format(kUnsafeSetting, "recipients"));
  }

  // The socket runs on the calling coroutine's executor.
  tcp::socket socket(co_await asio::this_coro::executor);
  const std::string where = fmt::format("{}:{}", smtp.host, smtp.port);
  std::optional<Error> connect_failure;
  bool connected = false;
  try {
    connected = co_await with_timeout(timeouts.connect, open_tcp(socket, smtp.host, smtp.port));
  } catch (const Error& e) {
    connect_failure = e;
  }
  // A connect error and a connect timeout are reported differently: the first keeps the cause, the
  // second names only the address.
  if (connect_failure) throw Error("connect smtp " + where, *connect_failure);
  if (!connected) throw Error(fmt::format("connect smtp {} timed out", where));

  // Closer shuts the socket on every exit, including a step that throws part-way through the
  // dialogue.
  struct Closer {
    tcp::socket& socket;
    ~Closer() { close_quietly(socket); }
  } closer{socket};
  SmtpReader reader(socket);
  const auto reply_limit = timeouts.reply;
  const auto write_limit = timeouts.write;

  co_await expect_reply(reader, "220", "banner", reply_limit);
  co_await smtp_send_line(socket, "EHLO " + smtp.helo, write_limit);
  co_await expect_reply(reader, "250", "EHLO reply", reply_limit);
  co_await smtp_send_line(socket, "MAIL FROM:<" + smtp.from + ">", write_limit);
  co_await expect_reply(reader, "250", "MAIL FROM", reply_limit);
  for (const auto& r : smtp.recipients) {
    co_await smtp_send_line(socket, "RCPT TO:<" + r + ">", write_limit);
    co_await expect_reply(reader, "250", "RCPT TO " + r, reply_limit);
  }
  co_await smtp_send_line(socket, "DATA", write_limit);
  co_await expect_reply(reader, "354", "DATA", reply_limit);

  // Headers, a blank line, then the prepared body; the To header lists all recipients joined with
  // ", ".
  const std::string text = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
      smtp.from, join(smtp.recipients), subject, mail_date(std::chrono::system_clock::now()),
      dot_stuff(fold_lines(body)));
  co_await write_within(socket, text, write_limit);
  // The terminating "." must start a fresh line, so a body whose last line had no line end gets
  // one here.
  if (!text.ends_with("\r\n")) co_await write_within(socket, "\r\n", write_limit);
  co_await smtp_send_line(socket, ".", write_limit);
  co_await expect_reply(reader, "250", "end of DATA", reply_limit);

  co_await smtp_send_line(socket, "QUIT", write_limit);
  // The message is accepted: whatever the server says to QUIT, or whether it says anything,
  // changes nothing.
  try {
    co_await smtp_read_reply(reader, "221", reply_limit);
  } catch (...) {
  }
  // Closed before logging the success; the later close from Closer is harmless since its errors
  // are ignored.
  close_quietly(socket);
  LOG_INFO(kTarget, "notify sent", logging::plain("event", debug_form(event)));
}

// Any failure of the given sender, Error or not, is caught and logged, so notify_or_warn itself
// never throws a send failure.
Task<void> notify_or_warn(const NotifySender& send, const SmtpConfig& smtp, NotifyEvent event) {
  // The event is sent as a copy: the warning still has the original to name.
  std::optional<Error> failure;
  try {
    co_await send(smtp, event);
  } catch (...) {
    failure = current_error();
  }
  if (failure)
    LOG_WARN(kTarget, "notify failed", logging::plain("event", debug_form(event)),
             logging::plain("error", failure->render()));
}

Task<void> notify_or_warn(const SmtpConfig& smtp, NotifyEvent event) {
  // The default sender calls send_notification without a timeouts argument, relying on that
  // parameter's default.
  const NotifySender send = [](const SmtpConfig& config, NotifyEvent e) {
    return send_notification(config, std::move(e));
  };
  co_await notify_or_warn(send, smtp, std::move(event));
}

}  // namespace quillon
