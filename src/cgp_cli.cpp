/*
 * Implements the CLI session and its helpers. Socket bytes go into a LineSplitter, which yields
 * UTF-8 lines with their ends stripped. recv_line bounds each line by the line time-out and by the
 * reply's deadline and byte budget. read_reply feeds those lines to a ReplyReader until the status
 * line, and any bracketed block it announces, is complete. A failure while reading a reply marks
 * the session unusable, so command refuses further use and quit reads nothing. connect must come
 * first: it reads the banner, then sends USER and PASS. The remaining functions build and check
 * domain commands and word the limit and log texts.
 */
#include "cgp_cli.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "logging.hpp"
#include "tcp_connect.hpp"
#include "utf8.hpp"

namespace quillon {

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kTarget = "quillon::cgp_cli";
constexpr std::size_t kLogCut = 120;
constexpr std::size_t kReadBuffer = 8192;

constexpr const char* kClosed = "CGP CLI connection closed unexpectedly";
constexpr const char* kLineTimedOut = "recv line timed out";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kBlockContext = "reading `data follow` block";
constexpr const char* kUnusable =
    "CGP CLI session unusable: an earlier reply was not read to its end, so later lines cannot be "
    "matched to commands";
constexpr const char* kUnsafeLine = "refusing to send a CLI line holding CR, LF or NUL; nothing was sent";

// Strips every trailing CR and LF, not just one pair, so "abc\r\r\n" becomes "abc". The UTF-8
// check runs after the strip and throws after the splitter has already given up the line, so a bad
// line is consumed.
std::string take_line(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!is_valid_utf8(line)) throw Error(kNotUtf8);
  return line;
}

// Folds only ASCII capitals in the text before comparing, so "201 Data Follow" and "DATA FOLLOW"
// both match, at any position in the text.
bool contains_data_follow(std::string_view text) {
  constexpr std::string_view kNeedle = "data follow";
  if (text.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kNeedle.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNeedle[k]) break;
      ++k;
    }
    if (k == kNeedle.size()) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- reply reader ----

bool ReplyReader::feed(std::string line) {
  // Feeding again after completion is a caller error. The finished reply is never extended.
  if (complete_) throw Error("reply already complete");
  if (!status_read_) {
    if (line.size() < 3)
      throw Error(fmt::format("malformed CGP status line: {}", quote(cut_body_text(line))));
    // The first byte may be '+', which counts as a hundreds digit of 0. The next two bytes must be
    // digits.
    const char a = line[0], b = line[1], c = line[2];
    if (!((is_digit(a) || a == '+') && is_digit(b) && is_digit(c)))
      throw Error(fmt::format("non-numeric CGP status code in {}", quote(cut_body_text(line))),
                  "invalid digit found in string");
    // For example, "250 OK" gives 2*100+5*10+0 = 250, and "+01 ready" gives 1.
    code_ = static_cast<uint16_t>((a == '+' ? 0 : (a - '0') * 100) + (b - '0') * 10 + (c - '0'));
    std::string_view rest = std::string_view(line).substr(3);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    text_.assign(rest);
    status_read_ = true;
    // Only the status text is searched. The status line itself is never bracket-scanned, so
    // brackets in it do not count towards the block.
    if (contains_data_follow(text_)) {
      block_.emplace();
      return false;
    }
    complete_ = true;
    return true;
  }
  // The line is scanned before it is moved into the block below.
  scan_block_line(line);
  if (block_->empty()) {
    *block_ = std::move(line);  // a block of one long line is held once, not twice
  } else {
    block_->push_back('\n');
    block_->append(line);
  }
  // The reply completes only after at least one opener has been seen and every bracket is closed
  // outside a string. Lines before the first opener keep the reply open.
  if (opener_seen_ && !in_string_ && depth_ == 0) complete_ = true;
  return complete_;
}

// depth_, in_string_ and opener_seen_ carry over from line to line. For example, `{a="x}";}`
// reaches depth 1 at '{', ignores the quoted '}', and returns to 0 at the last '}'. Brackets
// inside quotes never change the depth.
void ReplyReader::scan_block_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string_) {
      if (c == '"')
        in_string_ = false;
      else if (c == '\\')
        ++i;  // the escaped byte; a backslash at the line's end escapes nothing on the next line
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '(':
      case '[':
      case '{':
        ++depth_;
        opener_seen_ = true;
        break;
      case ')':
      case ']':
      case '}':
        --depth_;
        break;
      default:
        break;
    }
  }
}

// Moves the fields out, so it is called once per reader.
CliReply ReplyReader::take() {
  if (!complete_) throw Error("reply not complete");
  return CliReply{code_, std::move(text_), std::move(block_)};
}

// ---- line splitter ----

std::optional<std::string> LineSplitter::next_line() {
  // The search resumes after bytes already known to hold no LF. A long line that arrives in many
  // pieces is therefore scanned once in total, not once per piece.
  std::size_t nl = buffer_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    // The consumed prefix is dropped only once it is at least half the buffer, which keeps erase
    // costs amortised. For example, a 100-byte buffer with start_ at 60 is compacted; with start_
    // at 40 it is not.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string raw;
  if (start_ == 0 && nl + 1 == buffer_.size()) {
    // The buffer is this line alone, as a long line mostly is: it becomes the line
    // instead of being copied, so a line of megabytes is held once.
    raw = std::move(buffer_);
    buffer_ = std::string();
  } else {
    // The copy stops before the LF; take_line removes any CR.
    raw.assign(buffer_, start_, nl - start_);
    start_ = nl + 1;
    // Once every byte is consumed, the buffer is reset rather than keeping a dead prefix.
    if (start_ == buffer_.size()) buffer_.clear(), start_ = 0;
  }
  scanned_ = 0;
  return take_line(std::move(raw));
}

// Only for end of stream: the unterminated remainder becomes a last line, validated like any
// other.
std::optional<std::string> LineSplitter::finish() {
  if (buffered() == 0) return std::nullopt;
  std::string rest = start_ == 0 ? std::move(buffer_) : buffer_.substr(start_);
  buffer_ = std::string();
  start_ = scanned_ = 0;
  return take_line(std::move(rest));
}

// ---- session ----

struct CliSession::Impl {
  Impl(asio::any_io_executor ex, CliTimeouts t) : socket(ex), timeouts(t) {}

  tcp::socket socket;
  CliTimeouts timeouts;
  LineSplitter lines;
  std::array<char, kReadBuffer> buffer{};
  bool eof = false;
  bool unusable = false;
  std::string banner;
  // The reply being read: its bytes taken so far, line ends included, and its deadline.
  std::size_t reply_taken = 0;
  // Stays at max until start_reply runs, so no deadline applies before the first reply.
  std::chrono::steady_clock::time_point reply_deadline = std::chrono::steady_clock::time_point::max();

  // Called at the start of each reply, including the banner and the line after QUIT, so byte
  // counts and deadlines never carry over between replies.
  void start_reply() {
    reply_taken = 0;
    reply_deadline = std::chrono::steady_clock::now() + timeouts.reply;
  }

  // Counts the bytes of each taken line, line ends included, against reply_bytes. The 64 MiB
  // default fails once the running total passes 67108864.
  void take(std::size_t bytes) {
    reply_taken += bytes;
    if (reply_taken > timeouts.reply_bytes) throw Error(reply_too_long_text(timeouts.reply_bytes));
  }

  // The next line if it has arrived whole, counted into the reply.
  std::optional<std::string> buffered_line() {
    const std::size_t held = lines.buffered();
    auto line = lines.next_line();
    // The drop in buffered bytes is exactly the line plus its LF and any CRs.
    if (line) take(held - lines.buffered());
    return line;
  }

  Task<std::string> read_line() {
    while (true) {
      if (auto line = buffered_line()) co_return std::move(*line);
      const std::size_t held = lines.buffered();
      // What is held has no LF yet, so it all belongs to the line being read: judged
      // before more is read, the buffer never holds much more than one reply.
      if (reply_taken + held > timeouts.reply_bytes) throw Error(reply_too_long_text(timeouts.reply_bytes));
      // At end of stream, the held bytes count towards the reply and are returned as a final line.
      // With nothing held, the connection is reported closed.
      if (eof) {
        take(held);
        if (auto line = lines.finish()) co_return std::move(*line);
        throw Error(kClosed);
      }
      // as_tuple turns end of stream into a value rather than an exception. The bytes of that same
      // read are pushed before eof is recorded, so none are lost.
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      lines.push(std::string_view(buffer.data(), n));
      if (ec == asio::error::eof) {
        eof = true;
      } else if (ec) {
        throw Error(io_error_text(ec));
      }
    }
  }

  // Both steps ignore their errors, so closing an already broken socket does not throw.
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

CliSession::CliSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CliSession::CliSession(CliSession&&) noexcept = default;
CliSession& CliSession::operator=(CliSession&&) noexcept = default;
CliSession::~CliSession() = default;

const std::string& CliSession::banner() const { return impl_->banner; }

Task<CliSession> CliSession::connect(const CgpConfig& cgp_in, CliTimeouts timeouts) {
  // cgp_in is a reference. The copy keeps host, user and password valid across this coroutine's
  // suspensions.
  const CgpConfig cgp = cgp_in;
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor, timeouts);
  const std::string where = fmt::format("{}:{}", cgp.host, cgp.port);
  bool connected = false;
  try {
    connected = co_await with_timeout(timeouts.connect, open_tcp(impl->socket, cgp.host, cgp.port));
  } catch (const Error& e) {
    throw Error("connect " + where, e);
  }
  // A false result from with_timeout is treated as the connect time-out.
  if (!connected) throw Error(fmt::format("connect {} timed out", where));
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm so short command lines are sent at once. A failure to set the
  // option is ignored.
  impl->socket.set_option(tcp::no_delay(true), ignored);

  CliSession session(std::move(impl));
  try {
    // The banner is a one-line reply with its own deadline and byte budget.
    session.impl_->start_reply();
    session.impl_->banner = co_await session.recv_line();
  } catch (const Error& e) {
    throw Error("read banner", e);
  }
  LOG_DEBUG(kTarget, "cgp cli connected", logging::plain("banner", cut_body_text(session.impl_->banner)));

  // Neither line goes through `command`: they must never reach the log.
  co_await session.send_line("USER " + cgp.admin_user);
  CliReply user_reply;
  try {
    user_reply = co_await session.read_reply();
  } catch (const Error& e) {
    throw Error("USER response", e);
  }
  // USER accepts any code up to 399, including a 3xx that asks for the password. PASS needs a 2xx.
  if (user_reply.code > 399)
    throw Error(fmt::format("USER rejected: {} {}", user_reply.code, cut_body_text(user_reply.text)));

  co_await session.send_line("PASS " + cgp.admin_pass);
  CliReply pass_reply;
  try {
    pass_reply = co_await session.read_reply();
  } catch (const Error& e) {
    throw Error("PASS response", e);
  }
  if (pass_reply.code < 200 || pass_reply.code > 299)
    throw Error(fmt::format("authentication failed: {} {}", pass_reply.code, cut_body_text(pass_reply.text)));

  LOG_INFO(kTarget, "cgp cli authenticated", logging::plain("user", cgp.admin_user));
  co_return session;
}

Task<std::string> CliSession::recv_line() {
  Impl& impl = *impl_;
  // Whatever arrives after a failure belongs to this reply, not to the next command.
  const auto left = impl.reply_deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    impl.unusable = true;
    throw Error(reply_too_late_text(impl.timeouts.reply));
  }
  // The wait is the shorter of the line time-out and the time left in the reply, and a time-out is
  // reported for whichever bounded it. For example, with 10 s left and a 30 s line time-out, the
  // wait is 10 s and the failure reads as the reply being too late.
  const bool deadline_first = left < impl.timeouts.line;
  std::optional<std::string> line;
  try {
    // A line already received needs no timer: a block of many short lines costs one wait
    // per read, not one per line.
    line = impl.buffered_line();
    if (!line) line = co_await with_timeout(deadline_first ? left : impl.timeouts.line, impl.read_line());
  } catch (...) {
    impl.unusable = true;
    throw;
  }
  // An empty result from with_timeout is the time-out.
  if (!line) {
    impl.unusable = true;
    throw Error(deadline_first ? reply_too_late_text(impl.timeouts.reply) : std::string(kLineTimedOut));
  }
  co_return std::move(*line);
}

Task<void> CliSession::send_line(std::string line) {
  // The explicit length of 3 puts the NUL into the set; a plain literal would stop at it. The
  // check runs before any byte is written.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) throw Error(kUnsafeLine);
  auto [ec, n] =
      co_await asio::async_write(impl_->socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(io_error_text(ec));
  static constexpr char kCrLf[] = {'\r', '\n'};
  // The line and its CRLF go out as two writes.
  auto [ec2, n2] =
      co_await asio::async_write(impl_->socket, asio::buffer(kCrLf), asio::as_tuple(asio::use_awaitable));
  if (ec2) throw Error(io_error_text(ec2));
}

Task<CliReply> CliSession::read_reply() {
  // Each reply gets a fresh byte budget and deadline.
  impl_->start_reply();
  ReplyReader reader;
  // Any reply not read to its end leaves the stream at an unknown place: a garbled status
  // line may have announced a block that is still on its way, or be a stray line that
  // belongs to no command. Either way later lines would answer the wrong commands.
  // An error reply that parses is read whole and leaves the session in step.
  while (true) {
    std::string line;
    try {
      line = co_await recv_line();
    } catch (const Error& e) {
      impl_->unusable = true;
      // A failure inside a block is wrapped with the block context; one on the status line is
      // passed on unchanged.
      if (!reader.in_block()) throw;
      throw Error(kBlockContext, e);
    }
    bool complete = false;
    try {
      complete = reader.feed(std::move(line));
    } catch (...) {
      impl_->unusable = true;
      throw;
    }
    if (complete) co_return reader.take();
  }
}

Task<CliReply> CliSession::command(std::string cmd) {
  // The refusal happens before sending, so nothing reaches a stream that is out of step.
  if (impl_->unusable) throw Error(kUnusable);
  LOG_TRACE(kTarget, "cgp send", logging::plain("cmd", truncate_for_log(cmd)));
  co_await send_line(std::move(cmd));
  CliReply reply = co_await read_reply();
  LOG_TRACE(kTarget, "cgp recv", logging::plain("code", reply.code),
            logging::plain("has_data", reply.data.has_value()));
  co_return reply;
}

// Takes the session by value, so it is consumed. Every path below ends in close.
Task<void> CliSession::quit(CliSession session) {
  std::optional<Error> failure;
  try {
    co_await session.send_line("QUIT");
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    LOG_DEBUG(kTarget, "QUIT send failed", logging::plain("error", failure->render()));
    session.impl_->close();
    co_return;
  }
  if (session.impl_->unusable) {
    // The next line would be the late answer to an earlier command (a key's value, say),
    // not the answer to QUIT: it is neither read nor logged.
    LOG_DEBUG(kTarget, "QUIT recv failed", logging::plain("error", std::string_view(kUnusable)));
    session.impl_->close();
    co_return;
  }
  std::optional<std::string> line;
  try {
    session.impl_->start_reply();
    // The quit time-out wraps recv_line, which still applies the line and reply limits for this
    // one-line reply.
    line = co_await with_timeout(session.impl_->timeouts.quit, session.recv_line());
    if (line) {
      LOG_DEBUG(kTarget, "cgp quit", logging::plain("reply", cut_body_text(*line)));
    } else {
      LOG_DEBUG(kTarget, "QUIT recv timed out");
    }
  } catch (...) {
    failure = current_error();
  }
  if (failure) LOG_DEBUG(kTarget, "QUIT recv failed", logging::plain("error", failure->render()));
  session.impl_->close();
}

// ---- limits ----

std::string reply_too_long_text(std::size_t limit) {
  // Uses the largest unit that divides the limit exactly. 64<<20 gives "64 MiB", 3072 gives "3
  // KiB", and 1536 gives "1536 bytes".
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (limit % kMiB == 0) return fmt::format("CGP reply longer than {} MiB", limit / kMiB);
  if (limit % kKiB == 0) return fmt::format("CGP reply longer than {} KiB", limit / kKiB);
  return fmt::format("CGP reply longer than {} bytes", limit);
}

std::string reply_too_late_text(std::chrono::steady_clock::duration limit) {
  using namespace std::chrono;
  // A whole number of seconds, such as 120 s, prints as seconds. Anything else, such as 1500 ms,
  // prints in milliseconds.
  if (limit % seconds(1) == steady_clock::duration::zero())
    return fmt::format("CGP reply not complete within {} s", duration_cast<seconds>(limit).count());
  return fmt::format("CGP reply not complete within {} ms", duration_cast<milliseconds>(limit).count());
}

// ---- commands ----

std::string_view expect_data(const CliReply& reply) {
  if (reply.code >= 200 && reply.code <= 299) {
    // The returned view points into reply.data, so it is valid only while reply lives.
    if (reply.data) return *reply.data;
    throw Error(
        fmt::format("expected `data follow` reply, got `{} {}`", reply.code, cut_body_text(reply.text)));
  }
  throw Error(fmt::format("CGP reply {}: {}", reply.code, cut_body_text(reply.text)));
}

Task<CliReply> update_domain_settings(CliSession& session, std::string domain,
                                      std::vector<std::pair<std::string, std::string>> pairs) {
  check_cli_name(domain);
  // 24 covers "UPDATEDOMAINSETTINGS " (21), " {" (2) and "}" (1). Each pair adds its '=' and ';',
  // so the reservation is exact.
  std::size_t size = 24 + domain.size();
  for (const auto& [k, v] : pairs) size += k.size() + v.size() + 2;
  std::string cmd;
  cmd.reserve(size);
  cmd += "UPDATEDOMAINSETTINGS ";
  cmd += domain;
  cmd += " {";
  // Only the domain is checked here. Keys and values go in as given, and send_line still refuses
  // CR, LF and NUL anywhere in the command.
  for (const auto& [k, v] : pairs) {
    cmd += k;
    cmd += '=';
    cmd += v;
    cmd += ';';
  }
  cmd += '}';
  co_return co_await session.command(std::move(cmd));
}

Task<SettingsDict> get_domain_effective_settings(CliSession& session, std::string domain) {
  // A name that is refused may be of any length: the texts hold it only cut.
  const std::string shown = cut_body_text(domain);
  CliReply reply;
  try {
    check_cli_name(domain);
    reply = co_await session.command("GETDOMAINEFFECTIVESETTINGS " + domain);
  } catch (const Error& e) {
    throw Error("GETDOMAINEFFECTIVESETTINGS " + shown, e);
  }
  std::string_view data = expect_data(reply);
  try {
    co_return parse_dict(data, kDictKeysLimit);
  } catch (const Error& e) {
    throw Error(fmt::format("parse settings for {}", shown), e);
  }
}

std::string truncate_for_log(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so chars counts code points. The cut lands at the
    // start of the 121st one and never splits a character. For example, 130 ASCII letters become
    // the first 120 plus "…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLogCut) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::optional<std::string> name_too_long(std::string_view name) {
  // Counts octets as received, so a multi-byte UTF-8 character counts for each of its bytes.
  if (name.size() <= kMaxNameOctets) return std::nullopt;
  return fmt::format("domain name {} is {} octets long; a domain name has at most {}",
                     quote(cut_body_text(name)), name.size(), kMaxNameOctets);
}

void check_name_length(std::string_view name) {
  if (auto refused = name_too_long(name)) throw Error(std::move(*refused));
}

bool is_safe_cli_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameOctets) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp;
    // A result of 0 means the bytes at i are not valid UTF-8.
    std::size_t n = decode_utf8(name, i, cp);
    if (n == 0) return false;
    i += n;
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;  // controls, blank, DEL, C1, NBSP
    // Refuses the delimiters of the value syntax, and the BOM and other Unicode space and
    // line-separator characters outside the earlier ranges.
    switch (cp) {
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case ';':
      case ',':
      case '=':
      case '"':
      case '\\':
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
      case 0xFEFF:
        return false;
      default:
        break;
    }
    if (cp >= 0x2000 && cp <= 0x200B) return false;  // the Unicode spaces
  }
  return true;
}

void check_cli_name(std::string_view name) {
  // The length is checked first, so an overlong name gets the length refusal rather than the
  // unsafe-name one.
  check_name_length(name);
  if (!is_safe_cli_name(name))
    throw Error(
        fmt::format("domain name {} is not safe to put into a CLI command", quote(cut_body_text(name))));
}

}  // namespace quillon
