// Notification mail: one event becomes one plain-text mail to every recipient, in one
// SMTP transaction over plain TCP (no TLS, no authentication, no retry).
//
// Besides `send_notification`: the event's debug form (the `event` field of the log lines),
// the mail's texts (subject, body, `fold_lines`, `dot_stuff`, `mail_date`), and the two halves of the
// dialogue (`smtp_send_line`, `smtp_read_reply`) with the line check they share, so tests
// reach every rule without a server.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "runtime.hpp"
#include "timefmt.hpp"

namespace quillon {

struct IssuanceFailed {
  std::string domain;
  std::string error;
};
struct SansShrunk {
  std::string domain;
  std::vector<std::string> lost;
  std::vector<std::string> kept;
};
struct NoDns {
  std::string domain;
  std::vector<std::string> names;
};
struct NotLocal {
  std::string domain;
  std::string name;
  std::vector<std::string> resolved;
};
using NotifyEvent = std::variant<IssuanceFailed, SansShrunk, NoDns, NotLocal>;

// `IssuanceFailed { domain: "a.example", error: "boom" }`: texts quoted, lists as ["a", "b"].
std::string debug_form(const NotifyEvent& event);

// The waits of a send. The defaults are the program's; tests shorten them.
struct SmtpTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);  // resolution and every address
  std::chrono::steady_clock::duration reply = std::chrono::seconds(15);    // each reply, all its lines
  std::chrono::steady_clock::duration write = std::chrono::seconds(15);    // each write
};

// The most one reply may hold, its line ends included.
inline constexpr std::size_t kSmtpReplyLimit = 64 * 1024;

// Sends the event's mail when `smtp.enabled` and the event's switch are on (a switched-off
// send is a success). Throws quillon::Error when the send fails. The program's callers
// leave `timeouts` out, so the defaults above are the only ones it uses.
Task<void> send_notification(const SmtpConfig& smtp, NotifyEvent event, SmtpTimeouts timeouts = {});

// How a mail is sent: `send_notification` in the program; the scheduler's tests stand a
// script in its place.
using NotifySender = std::function<Task<void>(const SmtpConfig&, NotifyEvent)>;

// Sends through `send` and never fails: a failed send is logged as WARN "notify failed" with
// the event's debug form and the error's whole chain, and goes no further. Whoever asked for
// the mail carries on as if it had gone.
Task<void> notify_or_warn(const NotifySender& send, const SmtpConfig& smtp, NotifyEvent event);
// The same through `send_notification`.
Task<void> notify_or_warn(const SmtpConfig& smtp, NotifyEvent event);

// "[quillon] a.example: cert issuance FAILED"; each CR and LF becomes a blank, so nothing
// in a domain or prefix can start a header of its own.
std::string mail_subject(const SmtpConfig& smtp, const NotifyEvent& event);
// The plain-text body, stamped with `now` in the "+00:00" form.
std::string mail_body(const NotifyEvent& event, SysTime now);
// Each line longer than 997 octets broken (by an LF) into pieces of at most 997, never inside
// a UTF-8 sequence: with the "." that `dot_stuff` may add, no line passes the 998 octets a
// server must accept. Line ends are LF, CR LF and a lone CR, as for `dot_stuff`.
std::string fold_lines(std::string_view body);
// The body for the DATA phase: every line end (LF, CR LF, or a lone CR) as CR LF, and a
// line starting with "." gets one more.
std::string dot_stuff(std::string_view body);
// "Mon, 4 Jan 2027 09:05:03 +0000". Throws Error for a year outside 0 to 9999.
std::string mail_date(SysTime t);

// How one reply line fits the expected code: the reply is complete, or more lines follow.
// Throws "expected SMTP {}, got: {}" or "malformed SMTP line: {}". `line` has no line end.
enum class ReplyLine { Complete, More };
ReplyLine check_reply_line(std::string_view line, std::string_view code);

// The reading side of an SMTP connection, through an 8 KiB buffer.
class SmtpReader {
 public:
  explicit SmtpReader(asio::ip::tcp::socket& socket) : socket_(&socket) {}
  // The next line with its LF (at the end of the stream, what is left of the last line);
  // nullopt when the connection delivers nothing more. Throws the read's error,
  // "stream did not contain valid UTF-8", or "smtp reply longer than 64 KiB" when the line
  // would hold more than `limit` bytes.
  Task<std::optional<std::string>> read_line(std::size_t limit = kSmtpReplyLimit);

 private:
  asio::ip::tcp::socket* socket_;
  std::array<char, 8192> buffer_{};
  std::string pending_;
  // The leading bytes of `pending_` already known to hold no LF.
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Writes the line and CR LF within `limit` ("smtp write timed out"). A line holding CR, LF
// or NUL is refused before anything is written.
Task<void> smtp_send_line(asio::ip::tcp::socket& socket, std::string line,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(15));
// Reads one whole reply, all its lines within `limit` and kSmtpReplyLimit, and checks it
// against `code`.
Task<void> smtp_read_reply(SmtpReader& reader, std::string_view code,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(15));

}  // namespace quillon
