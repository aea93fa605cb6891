/*
 * Tests the mail notification path: `send_notification` end to end against the fake `SmtpSink` and
 * against a scripted server that misbehaves on purpose, then each helper on its own
 * (`smtp_send_line`, `smtp_read_reply`, `check_reply_line`, `dot_stuff`, `fold_lines`,
 * `mail_date`, `mail_body`, `debug_form`, the `SmtpTimeouts` defaults). `send` runs one
 * notification to completion on a fresh `Runtime` and turns a thrown `Error` into its rendered
 * text, so the tests compare plain strings. The scripted server runs on its own thread and shares
 * a `State` with the test through a `shared_ptr`. The test reads the client's recorded lines only
 * after that thread reports the connection finished. `parse` splits a received message into header
 * lines and body so that each header can be checked.
 */
#include "notify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "event_log.hpp"
#include "fakes/smtp_sink.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// A scripted SMTP server for the misbehaving cases: one connection; the first reply is the
// greeting, each later one answers one command line (after "DATA" was accepted, the whole
// message up to its "." line counts as one). "<close>" closes the connection, "<silent>"
// answers nothing more, "<tarpit>" sends "220-" lines, one every 50 ms, until the client
// leaves or 5 s have passed, then closes. A reply starting "<raw>" goes without its CR LF,
// one starting "<slow>" after 1.5 s. Every line the client sent is recorded.
class ScriptedServer {
 public:
  // The thread's lambda captures its own copy of the `shared_ptr`, the listening fd by value and
  // the moved replies, so `serve` never reaches back into `this`.
  explicit ScriptedServer(std::vector<std::string> replies) : state_(std::make_shared<State>()) {
    auto [fd, port] = test::listen_on_loopback("scripted server", 4);
    listen_fd_ = fd;
    port_ = port;
    thread_ = std::thread(
        [state = state_, fd = listen_fd_, replies = std::move(replies)] { serve(*state, fd, replies); });
  }
  // Setting `stop` first lets `serve` notice it within one 20 ms poll and return, so the join does
  // not hang; the listening fd is closed only after the join, so the thread never polls a closed
  // descriptor.
  ~ScriptedServer() {
    state_->stop = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // True only once `accept` has returned a connection; the tests that expect no connection check
  // it after the send has ended.
  bool connected() const { return state_->connected; }
  // The client's lines without their CR LF, once the client has closed its side.
  std::vector<std::string> lines() {
    // Waits at most 30 s for the server thread to finish; if it never does, the lines recorded so
    // far are returned anyway.
    test::wait_until([&] { return state_->finished.load(); }, 30s);
    // The lock is needed because the server thread may still be appending lines.
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  // The atomics are read by the test thread while the server thread writes them; `mutex` guards
  // only `lines`, and `pending` is touched only by the server thread, so it needs no lock.
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string pending;
  };

  // A line from the client; empty optional when it closed (or the test ends).
  static std::optional<std::string> read_line(State& s, int fd) {
    // Buffered input is searched for a complete line before polling again, so several lines that
    // arrive in one `recv` are returned one call at a time. Only one trailing CR is stripped, so
    // "a\r\n" is recorded as "a" and a bare-LF line is recorded as sent.
    while (true) {
      auto nl = s.pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = s.pending.substr(0, nl);
        s.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(s.mutex);
        s.lines.push_back(line);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      // The 20 ms poll bounds how long a stop request can go unnoticed.
      int r = ::poll(&p, 1, 20);
      // Stop wins even when data is ready, so a destructor that is waiting is never kept waiting
      // by a chatty client.
      if (s.stop) return std::nullopt;
      if (r <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value is an error; both end the dialogue the
      // same way.
      if (n <= 0) return std::nullopt;
      s.pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reply 0 goes out at once as the greeting. Each later reply is sent only after one client line
  // has been read, or, while a message is open, after its whole text up to the "." line.
  static void serve(State& s, int listen_fd, const std::vector<std::string>& replies) {
    int fd = -1;
    while (!s.stop && fd < 0) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept(listen_fd, nullptr, nullptr);
    }
    if (fd < 0) {
      s.finished = true;
      return;
    }
    s.connected = true;
    bool in_data = false;
    bool open = true;
    // Stops when the script runs out or the connection has been closed; replies left over are
    // never sent.
    for (std::size_t i = 0; i < replies.size() && open; ++i) {
      if (i > 0) {
        std::optional<std::string> line;
        do {
          line = read_line(s, fd);
        } while (line && in_data && *line != ".");
        if (!line) {
          open = false;
          break;
        }
        // A message starts only when the line just read was "DATA" and this reply accepts it with
        // 354; a "DATA" answered by "554 no" leaves `in_data` false.
        in_data = *line == "DATA" && replies[i].starts_with("354");
      }
      std::string_view reply = replies[i];
      if (reply == "<close>") {
        open = false;
      } else if (reply == "<silent>") {
        // Leaves `open` true, so the loop after the script keeps recording until the client gives
        // up and closes.
        break;
      } else if (reply == "<tarpit>") {
        const auto end = std::chrono::steady_clock::now() + 5s;
        // The loop ends at the 5 s cap, on stop, or as soon as a send fails because the client has
        // left; the connection is closed in every case.
        while (!s.stop && std::chrono::steady_clock::now() < end &&
               ::send(fd, "220-tarpit\r\n", 12, MSG_NOSIGNAL) == 12)
          std::this_thread::sleep_for(50ms);
        open = false;
      } else {
        std::string out;
        if (reply.starts_with("<raw>")) {
          // No CR LF is appended, so a script like "<raw>220 " plus 1 MiB of text gives the client
          // a line that never ends.
          out = reply.substr(5);
        } else {
          if (reply.starts_with("<slow>")) {
            // The delay comes before the reply is sent, so the client has to wait 1.5 s for it.
            std::this_thread::sleep_for(1500ms);
            reply.remove_prefix(6);
          }
          out = std::string(reply) + "\r\n";
        }
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    // Record whatever else the client sends until it closes.
    while (open && read_line(s, fd)) {
    }
    ::close(fd);
    // Set only after the socket is closed, so `lines()` sees the full record.
    s.finished = true;
  }

  std::shared_ptr<State> state_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// With two default recipients the expected dialogue holds two RCPT TO lines, one for each
// recipient in order.
SmtpConfig smtp_to(int port,
                   std::vector<std::string> recipients = {"ops@example.org", "oncall@example.org"}) {
  SmtpConfig smtp;
  smtp.enabled = true;
  smtp.host = "127.0.0.1";
  smtp.port = static_cast<uint16_t>(port);
  smtp.helo = "quillon.test";
  smtp.from = "quillon@example.org";
  smtp.recipients = std::move(recipients);
  return smtp;
}

// For the cases that end by a time-out.
constexpr SmtpTimeouts kShort{2s, 300ms, 2s};
// For a dialogue meant to end otherwise: a whole reply must arrive within the read limit,
// and a loaded machine can take longer than 300 ms to pass 64 KiB or to wake the server.
constexpr SmtpTimeouts kPatient{10s, 10s, 10s};

// Runs one send; the rendered error, or nullopt on success.
std::optional<std::string> send(const SmtpConfig& smtp, NotifyEvent event, SmtpTimeouts timeouts = kPatient) {
  // Each call gets its own `Runtime`; only `Error` is caught, and its rendered text is what the
  // cases compare.
  Runtime rt;
  try {
    rt.block_on(send_notification(smtp, std::move(event), timeouts));
  } catch (const Error& e) {
    return e.render();
  }
  return std::nullopt;
}

// Used wherever the event's content does not matter; its `debug_form` is the text the log checks
// look for.
const NotifyEvent kFailed = IssuanceFailed{"mail.example.org", "renew failed: boom"};

// A "220" reply of exactly `bytes` bytes, its last CR LF included (which the scripted
// server adds): continuation lines of 1000 bytes, then the last line.
std::string greeting_of(std::size_t bytes) {
  // Each continuation line is 4 + 994 + 2 = 1000 bytes. For 2500 bytes, two such lines give 2000,
  // and the last line is "220 " plus 494 bytes, which with the server's CR LF makes 500 more.
  // `bytes` must be at least 6.
  std::string reply;
  while (bytes - reply.size() > 1000) reply += "220-" + std::string(994, 'g') + "\r\n";
  return reply + "220 " + std::string(bytes - reply.size() - 6, 'g');
}

// Headers and body of a received message.
struct Parsed {
  // One entry for each line of the header block, split at CR LF, so a header continued on a second
  // line would count twice.
  std::vector<std::string> headers;
  std::string body;
};
// The split is at the first empty line; without one, the whole text is taken as headers and the
// body is empty.
Parsed parse(const std::string& data) {
  Parsed p;
  auto end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  p.body = end == std::string::npos ? "" : data.substr(end + 4);
  std::size_t pos = 0;
  // The condition `<=` keeps a last piece that has no CR LF after it; an empty header block yields
  // one empty header.
  while (pos <= head.size()) {
    auto nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    p.headers.push_back(head.substr(pos, nl - pos));
    // Steps past the CR LF; after the last piece this goes beyond the block's size and ends the
    // loop.
    pos = nl + 2;
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// Through a real server.

TEST(SendNotification, TheMailArrivesAsTheServerReceivedIt) {
  test::SmtpSink sink;
  auto smtp = smtp_to(sink.port());
  // The error holds CR LF, a lone CR, a lone LF, a "." line and an SMTP command, to show that
  // every line end is normalised and none of them ends the message or starts a command.
  const std::string error =
      "renew mail.example.org: first line\r\nsecond line\rafter a lone CR\n.\nMAIL FROM:<x@y>";
  // The Date header is set at some moment during the send, so the check later tries every whole
  // second from `floor(before)` to `after`.
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(send(smtp, IssuanceFailed{"mail.example.org", error}), std::nullopt) << sink.log();
  auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u) << sink.log();
  const auto& mail = mails[0];
  EXPECT_EQ(mail.sender, "quillon@example.org");
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"ops@example.org", "oncall@example.org"}));

  auto parsed = parse(mail.data);
  // Exactly five headers: From, To, Subject, Date, Content-Type.
  ASSERT_EQ(parsed.headers.size(), 5u) << mail.data;
  EXPECT_EQ(parsed.headers[0], "From: quillon@example.org");
  EXPECT_EQ(parsed.headers[1], "To: ops@example.org, oncall@example.org");
  EXPECT_EQ(parsed.headers[2], "Subject: [quillon] mail.example.org: cert issuance FAILED");
  // The date of some second during the send.
  const auto after = std::chrono::system_clock::now();
  bool date_matches = false;
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after; t += 1s)
    date_matches = date_matches || parsed.headers[3] == "Date: " + mail_date(t);
  EXPECT_TRUE(date_matches) << parsed.headers[3];
  EXPECT_EQ(parsed.headers[4], "Content-Type: text/plain; charset=utf-8");

  // One message: the "." line and the MAIL FROM after it are lines of the body, every line
  // end on the wire was CR LF.
  const std::string stamp_start = "Time:   ";
  ASSERT_TRUE(parsed.body.starts_with(stamp_start)) << parsed.body;
  // The stamp runs from after "Time:   " to the first CR LF; its value depends on the clock, so
  // only its UTC suffix is checked.
  auto stamp_end = parsed.body.find("\r\n");
  const std::string stamp = parsed.body.substr(stamp_start.size(), stamp_end - stamp_start.size());
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  // The lone CR and the lone LF both arrive as CR LF, and the "." line and the MAIL FROM line
  // arrive as text of the one body.
  EXPECT_EQ(parsed.body.substr(stamp_end),
            "\r\nDomain: mail.example.org\r\n"
            "Error:  renew mail.example.org: first line\r\nsecond line\r\nafter a lone CR\r\n.\r\nMAIL "
            "FROM:<x@y>\r\n");
  // A CR LF already in the error must not turn into CR CR LF.
  EXPECT_EQ(mail.data.find("\r\r"), std::string::npos);
}

TEST(SendNotification, SubjectAndBodyPerEventAndPrefix) {
  struct Case {
    std::optional<std::string> prefix;
    NotifyEvent event;
    std::string subject;
    std::string body_after_stamp;
  };
  // A missing prefix gives "[quillon]", an empty one leaves only the space before the domain, and
  // any other prefix is used as given. In the last case each CR and LF of the prefix and the
  // domain becomes a space in the subject ("[q]\r\nX-Evil" gives "[q]  X-Evil"), while in the body
  // the domain's line break stays a line break.
  const Case cases[] = {
      {std::nullopt, IssuanceFailed{"a.example", "boom"}, "[quillon] a.example: cert issuance FAILED",
       "Domain: a.example\r\nError:  boom\r\n"},
      {std::string(), SansShrunk{"b.example", {"old.b.example"}, {"b.example", "www.b.example"}},
       " b.example: new cert covers FEWER SANs",
       "Domain: b.example\r\nLost SANs: old.b.example\r\nKept SANs: b.example, www.b.example\r\n\r\n"
       "This usually means an alias's DNS or IP no longer satisfies the eligibility filter.\r\n"},
      {std::string("[certs]"), NoDns{"c.example", {"x.c.example", "y.c.example"}},
       "[certs] c.example: DNS resolution failure",
       "Domain: c.example\r\nNo DNS for: x.c.example, y.c.example\r\n"},
      {std::string("[certs]"), NotLocal{"d.example", "mx.d.example", {"192.0.2.1", "2001:db8::1"}},
       "[certs] d.example: resolves to non-local IP",
       "Domain: d.example\r\nName: mx.d.example\r\nResolves to (none of which are local): 192.0.2.1, "
       "2001:db8::1\r\n"},
      // A line break in the domain or the prefix cannot start a header of its own.
      {std::string("[q]\r\nX-Evil: 1"), IssuanceFailed{"e.example\r\nBcc: victim@example.net", "boom"},
       "[q]  X-Evil: 1 e.example  Bcc: victim@example.net: cert issuance FAILED",
       "Domain: e.example\r\nBcc: victim@example.net\r\nError:  boom\r\n"},
  };
  // One sink serves every case, and the sends run one after another, so mail i is matched against
  // case i.
  test::SmtpSink sink;
  for (const auto& c : cases) {
    auto smtp = smtp_to(sink.port(), {"ops@example.org"});
    smtp.subject_prefix = c.prefix;
    ASSERT_EQ(send(smtp, c.event), std::nullopt) << c.subject;
  }
  auto mails = sink.wait_for(std::size(cases));
  ASSERT_EQ(mails.size(), std::size(cases)) << sink.log();
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(cases[i].subject);
    auto parsed = parse(mails[i].data);
    ASSERT_EQ(parsed.headers.size(), 5u) << mails[i].data;
    EXPECT_EQ(parsed.headers[2], "Subject: " + cases[i].subject);
    // The first body line is the time stamp; everything after its CR LF must match the case
    // exactly.
    auto first = parsed.body.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(parsed.body.starts_with("Time:   ")) << parsed.body;
    EXPECT_EQ(parsed.body.substr(first + 2), cases[i].body_after_stamp);
  }
}

// ---------------------------------------------------------------------------------------
// Misbehaving servers.

TEST(SendNotification, EveryStepFailsWithItsContextAndNoQuit) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::optional<std::string> error;  // nullopt: success
    std::vector<std::string> client_lines;
  };
  // The client's lines before the message, in order; `upto(n)` is the first n of them, which is
  // what the client must have sent when step n fails.
  const std::vector<std::string> all = {"EHLO quillon.test", "MAIL FROM:<quillon@example.org>",
                                        "RCPT TO:<ops@example.org>", "RCPT TO:<oncall@example.org>", "DATA"};
  auto upto = [&](std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(n));
  };
  // Every error names the step that failed. A greeting of exactly the reply limit is accepted and
  // the next failure comes at EHLO, while one more byte fails at the banner. Only 250 is accepted
  // for RCPT, so 251 is an error. The QUIT reply is never checked, so closing or a 500 there still
  // counts as success.
  const Case cases[] = {
      {"silent greeting", {"<silent>"}, "banner: smtp read timed out", {}},
      {"greeting 421", {"421 busy"}, "banner: expected SMTP 220, got: 421 busy", {}},
      {"closed at greeting", {"<close>"}, "banner: smtp connection closed", {}},
      {"greeting 220X", {"220X ready"}, "banner: malformed SMTP line: 220X ready", {}},
      {"greeting not UTF-8", {"220 \xff\xfe"}, "banner: stream did not contain valid UTF-8", {}},
      // One reply is bounded as a whole, in time and in size, whatever its lines do.
      {"greeting kept going", {"<tarpit>"}, "banner: smtp read timed out", {}},
      {"greeting of 64 KiB",
       {greeting_of(kSmtpReplyLimit), "<close>"},
       "EHLO reply: smtp connection closed",
       upto(1)},
      {"greeting one byte longer",
       {greeting_of(kSmtpReplyLimit + 1)},
       "banner: smtp reply longer than 64 KiB",
       {}},
      {"1 MiB without a line end",
       {"<raw>220 " + std::string(1 << 20, 'g')},
       "banner: smtp reply longer than 64 KiB",
       {}},
      {"EHLO 550", {"220 hi", "550 no"}, "EHLO reply: expected SMTP 250, got: 550 no", upto(1)},
      {"EHLO 250- then 550",
       {"220 hi", "250-first\r\n550 second"},
       "EHLO reply: expected SMTP 250, got: 550 second",
       upto(1)},
      {"closed after EHLO", {"220 hi", "<close>"}, "EHLO reply: smtp connection closed", upto(1)},
      {"MAIL FROM 451",
       {"220 hi", "250 ok", "451 later"},
       "MAIL FROM: expected SMTP 250, got: 451 later",
       upto(2)},
      {"first RCPT 550",
       {"220 hi", "250 ok", "250 ok", "550 no such user"},
       "RCPT TO ops@example.org: expected SMTP 250, got: 550 no such user",
       upto(3)},
      {"first RCPT 251",
       {"220 hi", "250 ok", "250 ok", "251 forwarded"},
       "RCPT TO ops@example.org: expected SMTP 250, got: 251 forwarded",
       upto(3)},
      {"closed at second RCPT",
       {"220 hi", "250 ok", "250 ok", "250 ok", "<close>"},
       "RCPT TO oncall@example.org: smtp connection closed",
       upto(4)},
      {"DATA 554",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "554 no"},
       "DATA: expected SMTP 354, got: 554 no",
       upto(5)},
      {"end of DATA 552",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "552 too big"},
       "end of DATA: expected SMTP 250, got: 552 too big",
       {}},
      {"closed at end of DATA",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "<close>"},
       "end of DATA: smtp connection closed",
       {}},
      {"silent at end of DATA",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "<silent>"},
       "end of DATA: smtp read timed out",
       {}},
      {"multi-line replies",
       {"220-one\r\n220-two\r\n220 three", "250-PIPELINING\r\n250 SIZE", "250 ok", "250 ok", "250 ok",
        "354 go", "250 queued", "221 bye"},
       std::nullopt,
       {}},
      {"code alone", {"220", "250", "250", "250", "250", "354", "250", "221"}, std::nullopt, {}},
      {"close instead of QUIT reply",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "<close>"},
       std::nullopt,
       {}},
      {"wrong QUIT reply",
       {"220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "500 what"},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.replies);
    std::optional<std::string> result;
    // Only the cases that end by a time-out use the short limits, so the others get slow-machine
    // room and the time-outs come quickly.
    const bool times_out = c.error && c.error->ends_with("timed out");
    // Collects the events logged on "quillon::notify" while the send runs.
    auto events = test::EventLog::instance().capture("quillon::notify", [&] {
      result = send(smtp_to(server.port()), kFailed, times_out ? kShort : kPatient);
    });
    EXPECT_EQ(result, c.error);
    auto lines = server.lines();
    // Success is confirmed by the INFO line that carries the event's debug form.
    const bool sent = std::find(events.begin(), events.end(),
                                "INFO notify sent event=" + debug_form(kFailed)) != events.end();
    if (c.error) {
      // A failed send must never have sent QUIT.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "QUIT"), 0);
      EXPECT_FALSE(sent);
      // Before the message every command is one line: exactly these, later recipients untried.
      if (!c.error->starts_with("end of DATA")) {
        EXPECT_EQ(lines, c.client_lines);
      }
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "QUIT");
      EXPECT_TRUE(sent);
      // The data ends with CR LF "." CR LF and no doubled empty line before it.
      auto dot = std::find(lines.begin(), lines.end(), ".");
      ASSERT_NE(dot, lines.end());
      EXPECT_NE(*(dot - 1), "");
    }
  }
}

// No timeouts are passed here, so the defaults apply; a 1.5 s greeting is longer than the short
// test limits but well within the 15 s defaults.
TEST(SendNotification, TheProgramsOwnLimitsReachTheDialogue) {
  // A reply after 1.5 s is within the program's limits; the call the program makes, without
  // limits of its own, must get them.
  ScriptedServer server(
      {"<slow>220 hi", "250 ok", "250 ok", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"});
  Runtime rt;
  rt.block_on(send_notification(smtp_to(server.port()), kFailed));
  auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "QUIT");
}

TEST(SendNotification, ALongErrorLineArrivesWholeThroughARealServer) {
  struct Case {
    std::string name;
    std::string error;
  };
  // "é" is two bytes: cuts at 997 bytes fall inside one unless they step back.
  std::string utf8_line = "xy";
  while (utf8_line.size() < 1100) utf8_line += "\u00e9";
  const Case cases[] = {
      {"1,100 bytes", std::string(1100, 'e')},
      {"1,100 bytes of two-byte characters", utf8_line},
      {"1 MiB with leading dots", "first\n" + std::string(1 << 20, '.')},
  };
  test::SmtpSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The larger messages get 5 s for each step.
    ASSERT_EQ(
        send(smtp_to(sink.port(), {"ops@example.org"}), IssuanceFailed{"a.example", c.error}, {5s, 5s, 5s}),
        std::nullopt)
        << sink.log().substr(0, 2000);
  }
  auto mails = sink.wait_for(std::size(cases));
  ASSERT_EQ(mails.size(), std::size(cases)) << sink.log().substr(0, 2000);
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string body = parse(mails[i].data).body;
    const std::size_t at = body.find("Error:  ");
    ASSERT_NE(at, std::string::npos);
    // Unfolded: the line breaks the fold put in are the only ones the error did not have.
    std::string received;
    // Starts after the 8 bytes of "Error:  " and joins the pieces between CR LFs; every piece must
    // be at most 998 bytes, and since the body ends in CR LF the loop ends exactly at its size.
    for (std::size_t pos = at + 8; pos < body.size();) {
      const std::size_t end = std::min(body.find("\r\n", pos), body.size());
      EXPECT_LE(end - pos, 998u);
      received += body.substr(pos, end - pos);
      pos = end + 2;
    }
    std::string expected = cases[i].error;
    // The one LF in the leading-dots case becomes a line end on the wire and is dropped by the
    // unfolding, so it is removed from the expectation too.
    std::erase(expected, '\n');
    EXPECT_EQ(received, expected);
    // Valid UTF-8 throughout shows that no fold split a two-byte character.
    EXPECT_TRUE(is_valid_utf8(body));
  }
}

TEST(SendNotification, ConnectFailuresNameTheServer) {
  test::RefusingPort refusing;
  const int port = refusing.port();
  // The message names the host and port and adds the OS error text and number.
  EXPECT_EQ(send(smtp_to(port), kFailed),
            "connect smtp 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
}

TEST(SendNotification, NothingConnectsWhenSwitchedOffOrWithoutRecipientsOrWithUnsafeSettings) {
  struct Case {
    std::string name;
    std::function<void(SmtpConfig&)> change;
    std::optional<std::string> error;
    std::string debug_event;
  };
  // The order of the checks shows in the cases: "disabled" wins over empty recipients and a bad
  // HELO, a switched-off event class wins over empty recipients, and empty recipients are reported
  // before a HELO that holds a line break. Only the two silent skips log a DEBUG line; the errors
  // log nothing.
  const Case cases[] = {
      {"disabled",
       [](SmtpConfig& s) {
         s.enabled = false;
         s.recipients.clear();
         s.helo = "a\r\nb";
       },
       std::nullopt, "DEBUG notify disabled — would have sent"},
      {"event switched off",
       [](SmtpConfig& s) {
         s.events.issuance_failed = false;
         s.recipients.clear();
       },
       std::nullopt, "DEBUG notify event class disabled in config"},
      {"no recipients",
       [](SmtpConfig& s) {
         s.recipients.clear();
         s.helo = "a\nb";
       },
       "smtp.recipients is empty", ""},
      {"helo with LF", [](SmtpConfig& s) { s.helo = "a\nRSET"; }, "smtp.helo holds CR, LF or NUL", ""},
      {"from with CR", [](SmtpConfig& s) { s.from = "a@b>\rRCPT TO:<c@d"; }, "smtp.from holds CR, LF or NUL",
       ""},
      {"recipient with NUL", [](SmtpConfig& s) { s.recipients.push_back(std::string("x@y\0z", 5)); },
       "smtp.recipients holds CR, LF or NUL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that only greets; every case must end before any connection is made.
    ScriptedServer server({"220 hi"});
    auto smtp = smtp_to(server.port());
    c.change(smtp);
    std::optional<std::string> result;
    auto events =
        test::EventLog::instance().capture("quillon::notify", [&] { result = send(smtp, kFailed); });
    EXPECT_EQ(result, c.error);
    EXPECT_FALSE(server.connected());
    if (!c.debug_event.empty()) {
      EXPECT_EQ(events, std::vector<std::string>{c.debug_event + " event=" + debug_form(kFailed)});
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The two halves of the dialogue on a bare connection.

struct Pair {
  // `rt` is declared first so that it exists when `client` is built on its context.
  Runtime rt;
  asio::ip::tcp::socket client{rt.context()};
  int server_fd = -1;
  Pair() {
    // Port 0 picks a free port. The blocking connect completes against the listen queue before
    // `accept` is called, and `release` takes the fd away from asio, so the destructor closes it.
    asio::ip::tcp::acceptor acceptor(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    server_fd = acceptor.accept().release();
  }
  ~Pair() { ::close(server_fd); }
};

TEST(SmtpSendLine, ALineWithALineBreakIsRefusedAndNothingIsWritten) {
  Pair pair;
  // A CR LF, a lone CR, and a NUL kept by building the string with length 3.
  for (std::string line :
       {std::string("MAIL FROM:<a@b>\r\nRSET"), std::string("a\rb"), std::string("a\0b", 3)}) {
    try {
      pair.rt.block_on(smtp_send_line(pair.client, line));
      ADD_FAILURE() << "sent " << line;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), "refusing to send an SMTP line holding CR, LF or NUL; nothing was sent");
    }
  }
  // NOOP must be the very first bytes the server reads, which shows that the refused lines wrote
  // nothing.
  pair.rt.block_on(smtp_send_line(pair.client, "NOOP"));
  char buf[64];
  ssize_t n = ::recv(pair.server_fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "NOOP\r\n");
}

TEST(SmtpSendLine, AServerThatStopsReadingMakesTheWriteTimeOut) {
  Pair pair;
  // Far more than both socket buffers hold, to a peer that never reads.
  const std::string line(16 << 20, 'x');
  try {
    pair.rt.block_on(smtp_send_line(pair.client, line, 200ms));
    ADD_FAILURE() << "the write finished";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "smtp write timed out");
  }
}

TEST(SmtpReadReply, LinesUpToTheLastOfTheReply) {
  Pair pair;
  // Mixes CR LF with a bare LF. The first read must stop at "250 c", and the second finds "354 go"
  // already buffered, so the reader must keep leftover bytes between calls.
  const std::string wire = "250-a\r\n250-b\n250 c\r\n354 go\r\n";
  ASSERT_EQ(::send(pair.server_fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  SmtpReader reader(pair.client);
  pair.rt.block_on(smtp_read_reply(reader, "250"));
  pair.rt.block_on(smtp_read_reply(reader, "354"));
}

TEST(SmtpReadReply, ReplyLinesAgainstTheExpectedCode) {
  // Server text of the full reply limit, used to show that an error quotes only `cut_body_text` of
  // the line.
  const std::string big(kSmtpReplyLimit, 'm');
  struct Case {
    std::string line;
    std::optional<ReplyLine> result;
    std::string error;
  };
  // A code alone or a code and a space is the last line, and a code and "-" means more lines
  // follow. A fourth character that is neither, as in "250X" or "2500", is malformed, while a line
  // too short to hold a code, even an empty one, is reported as the wrong code.
  const Case cases[] = {
      {"250", ReplyLine::Complete, ""},
      {"250 ok", ReplyLine::Complete, ""},
      {"250-more", ReplyLine::More, ""},
      {"250X", std::nullopt, "malformed SMTP line: 250X"},
      {"2500", std::nullopt, "malformed SMTP line: 2500"},
      {"25", std::nullopt, "expected SMTP 250, got: 25"},
      {"", std::nullopt, "expected SMTP 250, got: "},
      {"251 ok", std::nullopt, "expected SMTP 250, got: 251 ok"},
      // The server's text enters the error cut.
      {"251 " + big, std::nullopt, "expected SMTP 250, got: " + cut_body_text("251 " + big)},
      {"250X" + big, std::nullopt, "malformed SMTP line: " + cut_body_text("250X" + big)},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(check_reply_line(c.line, "250"), c.result) << c.line;
      // Reached only when no error was thrown, so a case that expects an error fails here.
      EXPECT_TRUE(c.error.empty()) << c.line;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.error) << c.line;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Texts.

TEST(DotStuff, LineEndsBecomeCrLfAndLeadingDotsDouble) {
  struct Case {
    std::string body;
    std::string wire;
  };
  // No line end is added at the end, and an existing CR LF stays one line end. A lone CR or LF
  // each becomes CR LF, so "a\r\r\n" and "a\n\rb" both hold two line ends, and a dot is doubled
  // only at the start of a line.
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"a\n", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\nb", "a\r\nb"},
      {".a\n..b\n.\n", "..a\r\n...b\r\n..\r\n"},
      {"a\n\n", "a\r\n\r\n"},
      {"\n", "\r\n"},
      {"x.\n", "x.\r\n"},
      // A lone CR ends a line too, and a "." after it is stuffed.
      {"a\rb", "a\r\nb"},
      {"a\r.b\r", "a\r\n..b\r\n"},
      {"a\r\r\n", "a\r\n\r\n"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"a\r\n.\r\nMAIL FROM:<x@y>\n", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.body), c.wire) << testing::PrintToString(c.body);
}

TEST(FoldLines, LongLinesBreakAt997OctetsOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string body;
    std::string folded;
  };
  // A line gets an LF inserted after every 997 bytes. Existing CR, LF and CR LF endings are kept
  // as they are and restart the count. A cut steps back to the start of a multibyte character;
  // bytes that are no valid text are cut at byte 997 wherever they fall.
  const std::string a997(997, 'a');
  const std::string e2 = "\u00e9";      // two bytes
  const std::string e4 = "\U0001F600";  // four bytes
  const Case cases[] = {
      {"short lines untouched", "a\r\nb\rc\n", "a\r\nb\rc\n"},
      {"997 octets untouched", a997 + "\n", a997 + "\n"},
      {"998 octets", a997 + "b", a997 + "\nb"},
      {"each line of its own, line ends kept", a997 + "b\r\n" + a997 + "c\r",
       a997 + "\nb\r\n" + a997 + "\nc\r"},
      {"three pieces", std::string(997 * 2 + 1, 'a'), a997 + "\n" + a997 + "\na"},
      {"a two-byte character across the cut", std::string(996, 'a') + e2, std::string(996, 'a') + "\n" + e2},
      {"a four-byte character across the cut", std::string(995, 'a') + e4, std::string(995, 'a') + "\n" + e4},
      {"bytes that are no text are cut where they fall", std::string(996, 'a') + std::string(4, '\x80'),
       std::string(996, 'a') + "\x80\n" + std::string(3, '\x80')},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_lines(c.body), c.folded) << c.name;

  // On the wire, a stuffed dot included, no line passes 998 octets.
  const std::string wire = dot_stuff(fold_lines(std::string(5000, '.') + "\n" + std::string(3000, 'x')));
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::size_t end = std::min(wire.find("\r\n", pos), wire.size());
    EXPECT_LE(end - pos, 998u);
    pos = end + 2;
  }
}

// Builds a time from seconds and nanoseconds since 1970; negative seconds give earlier times.
SysTime at(int64_t seconds, int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(seconds) +
                                                               std::chrono::nanoseconds(nanos)));
}

TEST(MailDate, Rfc2822InUtc) {
  struct Case {
    SysTime t;
    std::string text;
  };
  // The day has no leading zero, times before 1970 work, a fraction of a second is dropped rather
  // than rounded (999,999,999 ns still gives 00:10:00), and leap days and 1900 come out right.
  const Case cases[] = {
      {at(0), "Thu, 1 Jan 1970 00:00:00 +0000"},
      {at(-1), "Wed, 31 Dec 1969 23:59:59 +0000"},
      {at(1798762200, 999'999'999), "Fri, 1 Jan 2027 00:10:00 +0000"},
      {at(1797206400 + 86399), "Mon, 14 Dec 2026 23:59:59 +0000"},
      {at(951782400), "Tue, 29 Feb 2000 00:00:00 +0000"},
      {at(-2208988800), "Mon, 1 Jan 1900 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_date(c.t), c.text);
}

TEST(MailBody, TheTimeStampKeepsOnlyAFractionThatIsThere) {
  struct Case {
    int64_t nanos;
    std::string stamp;
  };
  // The fraction is shown with 3, 6 or 9 digits, only as many as it needs (500 ms gives ".500",
  // 1000 ns gives ".000001"), and not at all when it is zero. The body uses bare LF and an empty
  // name list prints nothing.
  const Case cases[] = {
      {0, "2026-12-14T00:00:00+00:00"},
      {500'000'000, "2026-12-14T00:00:00.500+00:00"},
      {1'000, "2026-12-14T00:00:00.000001+00:00"},
      {123'456'789, "2026-12-14T00:00:00.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail_body(NoDns{"a.example", {}}, at(1797206400, c.nanos)),
              "Time:   " + c.stamp + "\nDomain: a.example\nNo DNS for: \n");
  }
}

TEST(NotifyEventDebugForm, EachVariantWithItsFieldsInOrder) {
  struct Case {
    NotifyEvent event;
    std::string text;
  };
  // Strings are quoted with inner quotes and newlines escaped, and lists are bracketed, fields in
  // declaration order.
  const Case cases[] = {
      {IssuanceFailed{"a.example", "say \"no\"\n"},
       R"(IssuanceFailed { domain: "a.example", error: "say \"no\"\n" })"},
      {SansShrunk{"b.example", {"x"}, {"b.example", "y"}},
       R"(SansShrunk { domain: "b.example", lost: ["x"], kept: ["b.example", "y"] })"},
      {NoDns{"c.example", {}}, R"(NoDns { domain: "c.example", names: [] })"},
      {NotLocal{"d.example", "mx", {"192.0.2.1"}},
       R"(NotLocal { domain: "d.example", name: "mx", resolved: ["192.0.2.1"] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.event), c.text);
}

TEST(SmtpTimeouts, TheProgramWaitsFifteenSecondsForEachStep) {
  // A default-built value: 15 s each for connecting, for each reply and for each write.
  SmtpTimeouts t;
  EXPECT_EQ(t.connect, 15s);
  EXPECT_EQ(t.reply, 15s);
  EXPECT_EQ(t.write, 15s);
}

}  // namespace
}  // namespace quillon
