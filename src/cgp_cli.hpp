// A session with the mail server's command-line interface over TCP: connect and log in,
// send one command line at a time and read its reply (a status line, plus a bracketed
// "data follow" block when the status text announces one), then QUIT. The reply reader
// is plain code fed one line at a time (`ReplyReader`), so tests and the fuzzer step it
// without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgp_parser.hpp"
#include "config.hpp"
#include "runtime.hpp"

namespace quillon {

struct CliReply {
  uint16_t code = 0;                // the status line's first three bytes as a number
  std::string text;                 // the rest of the status line, leading blanks removed
  std::optional<std::string> data;  // the "data follow" block, lines joined by LF
  bool operator==(const CliReply&) const = default;
};

// The waits of a session and the size of one reply. The defaults are the program's; tests
// shorten them. A reply is its status line and its block, line ends included; the banner
// and the line after QUIT count as replies of one line.
struct CliTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);  // resolution and every attempt
  std::chrono::steady_clock::duration line = std::chrono::seconds(30);     // each received line
  std::chrono::steady_clock::duration quit = std::chrono::seconds(5);      // the line after QUIT
  std::chrono::steady_clock::duration reply = std::chrono::seconds(120);   // each whole reply
  std::size_t reply_bytes = std::size_t{64} << 20;                         // each whole reply
};

// The failures of a reply past its limits: "CGP reply longer than 64 MiB" and "CGP reply
// not complete within 120 s" for the defaults.
std::string reply_too_long_text(std::size_t limit);
std::string reply_too_late_text(std::chrono::steady_clock::duration limit);

// Turns the lines of one reply into a `CliReply`. Feed lines (line ends removed) until
// `feed` returns true, then `take` the reply.
class ReplyReader {
 public:
  // Returns true once the reply is complete. Throws Error for a malformed status line.
  // The line is taken, not copied: a block line of megabytes is not held twice.
  bool feed(std::string line);
  // True while the lines of a "data follow" block are being read.
  bool in_block() const { return status_read_ && block_.has_value() && !complete_; }
  bool complete() const { return complete_; }
  CliReply take();

 private:
  void scan_block_line(std::string_view line);

  bool status_read_ = false;
  bool complete_ = false;
  uint16_t code_ = 0;
  std::string text_;
  std::optional<std::string> block_;
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool opener_seen_ = false;
};

// Splits received bytes into lines: a line ends at LF, and every CR and LF at its end is
// removed. A line must be valid UTF-8.
class LineSplitter {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, or nullopt when no LF has arrived yet. Throws Error for a
  // line that is not valid UTF-8 (the line is consumed).
  std::optional<std::string> next_line();
  // At the end of the stream: the bytes left without a final LF, as a line, if any.
  std::optional<std::string> finish();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
};

class CliSession {
 public:
  // Connects to cgp.host:cgp.port, reads the banner and logs in with USER and PASS.
  static Task<CliSession> connect(const CgpConfig& cgp, CliTimeouts timeouts = {});

  // Sends one command line and reads its reply; the reply code is not judged. After a
  // reply could not be read to its end (a time-out, a reply over its size or past its
  // deadline, a garbled status line, a block cut short) the session refuses further
  // commands: a late reply must never answer a later command. An error reply is read
  // whole and leaves the session usable.
  Task<CliReply> command(std::string cmd);

  // Sends QUIT, waits briefly for one line and closes; on a session that refuses commands
  // it reads nothing. Never fails; problems are logged.
  static Task<void> quit(CliSession session);

  const std::string& banner() const;

  // The inner steps, public for tests.
  Task<std::string> recv_line();
  // Refuses (and sends nothing) when the line holds CR, LF or NUL.
  Task<void> send_line(std::string line);
  Task<CliReply> read_reply();

  CliSession(CliSession&&) noexcept;
  CliSession& operator=(CliSession&&) noexcept;
  ~CliSession();

  struct Impl;

 private:
  explicit CliSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The data block of a 2xx reply; an error for any other code or a reply without a block.
std::string_view expect_data(const CliReply& reply);

// Sends "UPDATEDOMAINSETTINGS <domain> {k=v;...}" with keys and values as given (the
// caller encodes values). The reply is returned unjudged.
// The domain must pass `check_cli_name`.
Task<CliReply> update_domain_settings(CliSession& session, std::string domain,
                                      std::vector<std::pair<std::string, std::string>> pairs);

// Reads and parses "GETDOMAINEFFECTIVESETTINGS <domain>". The domain must pass
// `check_cli_name`.
Task<SettingsDict> get_domain_effective_settings(CliSession& session, std::string domain);

// At most 120 characters, with "…" appended when cut.
std::string truncate_for_log(std::string_view text);

// The most octets a domain name may have, as the DNS counts them in its text form.
inline constexpr std::size_t kMaxNameOctets = 253;
// The refusal of a name longer than kMaxNameOctets (counted as received), naming the limit
// and the name cut; nullopt for a name within it.
std::optional<std::string> name_too_long(std::string_view name);
// Throws that refusal as an Error.
void check_name_length(std::string_view name);

// True when a name can go into a command line as one word: not empty, at most
// kMaxNameOctets long, valid UTF-8, no white space, no control characters and none of the
// value syntax's delimiters.
bool is_safe_cli_name(std::string_view name);
// Throws Error when `is_safe_cli_name` does not hold: the length's refusal first.
void check_cli_name(std::string_view name);

}  // namespace quillon
