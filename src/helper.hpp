// The helper protocol: the process that starts quillon sends request lines on standard
// input and reads one reply line (ending CR LF) per answered request on standard output.
//
// The protocol core is plain code that tests step by hand: `LineFramer` turns received
// bytes into request lines, `interpret_line` splits one line into its frame and decides
// what the verb asks for, and the reply lines are built by `interface_reply` and
// `result_reply`. `run_helper_loop` is the thin loop around it that owns the two streams;
// `handle_request` runs the command of a REQ line against the store, the mail server and
// the renewal code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state.hpp"
#include "dns.hpp"

namespace quillon {

// A text in double quotes, with a backslash before every double quote and backslash, and
// CR and LF written as \r and \n so that no text can end a reply line early.
std::string quote_cgp_string(std::string_view text);

// The outcome of one REQ command: a data text or an error text, both unquoted.
struct RequestResult {
  bool ok = false;
  std::string text;
  static RequestResult data(std::string text) { return {true, std::move(text)}; }
  static RequestResult error(std::string text) { return {false, std::move(text)}; }
  bool operator==(const RequestResult&) const = default;
};

// Runs the command in `args` (the rest of a REQ frame, a CLI dictionary). Never throws for
// a failed command: failures are error texts. `resolver` answers every name the command
// resolves (discovery's and renewal's eligibility).
Task<RequestResult> handle_request(AppState state, std::string args,
                                   NameResolver resolver = system_resolver());

// Reads request lines until QUIT or the end of input, one request at a time; a failure of
// either stream is logged ("helper loop exited") and ends the task.
Task<void> run_helper_loop(AppState state);

namespace helper {

// Standard input is read in chunks of this size; longer lines are assembled across reads.
inline constexpr std::size_t kReadChunk = 8192;
// A line longer than this (line end not counted) is skipped up to its LF: the memory a
// peer can make the loop hold stays bounded.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// Received bytes to request lines. A line ends at LF; the LF and one CR before it are
// dropped; the bytes left at the end of input form a last line.
class LineFramer {
 public:
  // A line, valid UTF-8.
  struct Line {
    std::string text;
  };
  // A line over kMaxLine, skipped: the start of its text for the log.
  struct TooLong {
    std::string excerpt;
  };
  // A line that is not valid UTF-8.
  struct Invalid {};
  using Event = std::variant<Line, TooLong, Invalid>;

  void push(std::string_view bytes);
  // The input has ended.
  void finish() { eof_ = true; }
  // The next event, or nullopt when more input is needed (or, after finish(), none is left).
  std::optional<Event> next();
  // True once finish() was called and every line was taken.
  bool done() const { return eof_ && !skipping_ && start_ == buffer_.size(); }

 private:
  Event judge(std::string_view line);
  void consume_to(std::size_t end);

  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the line being assembled
  std::size_t scan_ = 0;   // bytes before this hold no LF
  bool skipping_ = false;  // inside an over-long line, up to its LF
  std::string excerpt_;    // of the line being skipped
  bool eof_ = false;
};

// What one request line (already trimmed) asks of the loop.
struct Blank {};  // nothing to do
struct FrameError {
  std::string error;  // "missing verb"
};
struct Reply {
  std::string line;  // without CR LF
};
struct Request {
  std::string seq;
  std::string rest;  // the arguments of REQ, trimmed
};
struct Quit {};
using Step = std::variant<Blank, FrameError, Reply, Request, Quit>;

Step interpret_line(std::string_view trimmed);

// "{seq} INTF 1".
std::string interface_reply(std::string_view seq);
// "{seq} RESP {data=...;}" or "{seq} RESP {error=...;}", quoted in the text's own buffer.
std::string result_reply(std::string_view seq, RequestResult result);

}  // namespace helper

}  // namespace quillon
