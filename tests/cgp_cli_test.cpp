/*
 * Tests the CGP command-line client in three layers: the reply reader fed from bytes with no
 * socket, the pure helpers for names, logging and reply checks, and whole sessions run against an
 * in-process fake server or a child fake program. Session tests wrap each coroutine body in `run`,
 * which blocks on a fresh runtime, and turn failures into rendered error strings with
 * `failure_of`, so expectations compare plain text. Each case builds its own `FakeCgpServer`,
 * scripts faults on it before connecting, and afterwards checks the lines the fake received. Many
 * cases assert that a session that has lost step refuses further commands without sending them,
 * and that sizes, deadlines and logged text stay bounded.
 */
#include "cgp_cli.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "config.hpp"
#include "fakes/fake_cgp.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::CgpFault;
using test::FakeCgpServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// The reply reader, fed from a byte stream without a socket.

struct StreamResult {
  // Every reply completed before the stream ended or failed, in arrival order.
  std::vector<CliReply> replies;
  std::string error;        // the rendered failure, if reading stopped on one
  bool incomplete = false;  // the stream ended inside a reply
  // Defaulted comparison, so one EXPECT_EQ checks replies, error text and the incomplete flag
  // together.
  bool operator==(const StreamResult&) const = default;
};

// Splits `bytes` into chunks of `chunk` bytes, as reads from a socket would deliver them.
StreamResult read_stream(std::string_view bytes, std::size_t chunk) {
  // Holds what has been read so far; on an error it is returned with the replies finished before
  // the failure.
  StreamResult r;
  LineSplitter lines;
  ReplyReader reader;
  // True from the first line of a reply until that reply is complete, so at the end it tells
  // whether the stream stopped part way through a reply.
  bool started = false;
  // Gives one line to the reader; once the reader reports the reply complete, the reply is taken
  // and the reader replaced by a fresh one for the next reply.
  auto feed = [&](const std::string& line) {
    started = true;
    if (reader.feed(line)) {
      r.replies.push_back(reader.take());
      reader = ReplyReader();
      started = false;
    }
  };
  try {
    // Pushes the bytes in slices of `chunk` and drains every whole line after each push, so a line
    // split across slices is only seen once its end has arrived.
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
      lines.push(bytes.substr(i, chunk));
      while (auto line = lines.next_line()) feed(*line);
    }
    // A last line with no line end is handed over by `finish`; the "final line without LF" case
    // depends on it.
    if (auto last = lines.finish()) feed(*last);
  } catch (const Error& e) {
    // Errors from the splitter or the reader, such as bad UTF-8 or a malformed status line, end
    // the read here.
    r.error = e.render();
    return r;
  }
  // Only reached when nothing threw, so a cut-off reply is reported as incomplete rather than as
  // an error.
  r.incomplete = started;
  return r;
}

// Builders for the three expected outcomes: replies only, an error only, or a stream that ended
// inside a reply.
StreamResult ok(std::vector<CliReply> replies) { return StreamResult{std::move(replies), "", false}; }
StreamResult fails(std::string error) { return StreamResult{{}, std::move(error), false}; }
StreamResult incomplete() { return StreamResult{{}, "", true}; }

// A reply without `data` stands for a status line that announced no block.
CliReply reply(uint16_t code, std::string text, std::optional<std::string> data = std::nullopt) {
  return CliReply{code, std::move(text), std::move(data)};
}

// The cases cover how the block is found and ended (bracket depth ignoring brackets inside quoted
// strings, with no kind of bracket told apart), how the status line is split into code and text,
// which line ends are accepted, and which inputs fail or stay incomplete.
TEST(ReplyReader, ReadsStatusLinesAndDataBlocksFromAByteStream) {
  struct Case {
    std::string name;
    std::string bytes;
    StreamResult expected;
  };
  const std::vector<Case> cases = {
      {"one-line block", "200 data follow\r\n{a=1;b=(x,y);}\r\n",
       ok({reply(200, "data follow", "{a=1;b=(x,y);}")})},
      {"any letter case", "200 Data Follow\r\n(a)\r\n", ok({reply(200, "Data Follow", "(a)")})},
      {"error code with block", "500 data follow\r\n{}\r\n", ok({reply(500, "data follow", "{}")})},
      {"announcement inside the text", "201 some data followed\r\n[x]\r\n",
       ok({reply(201, "some data followed", "[x]")})},
      {"block over three lines", "200 data follow\r\n{a=1;\r\nb=(x,y);\r\n}\r\n",
       ok({reply(200, "data follow", "{a=1;\nb=(x,y);\n}")})},
      {"closer inside a string", "200 data follow\r\n{a=\"}\";\r\n}\r\n",
       ok({reply(200, "data follow", "{a=\"}\";\n}")})},
      {"escaped quote inside a string", "200 data follow\r\n{a=\"x\\\"}\";\r\n}\r\n",
       ok({reply(200, "data follow", "{a=\"x\\\"}\";\n}")})},
      {"backslash at a line end escapes nothing on the next line", "200 data follow\r\n{a=\"x\\\r\n\"}\r\n",
       ok({reply(200, "data follow", "{a=\"x\\\n\"}")})},
      {"text after the closer belongs to the block; the next line is the next reply",
       "200 data follow\r\n{a=1;} tail\r\n201 next\r\n",
       ok({reply(200, "data follow", "{a=1;} tail"), reply(201, "next")})},
      {"leading empty lines leave no trace, later ones do", "200 data follow\r\n\r\n\r\n{\r\n\r\n}\r\n",
       ok({reply(200, "data follow", "{\n\n}")})},
      {"brackets are not told apart", "200 data follow\r\n(a}\r\n", ok({reply(200, "data follow", "(a}")})},
      {"depth below zero", "200 data follow\r\n)(\r\n", ok({reply(200, "data follow", ")(")})},
      {"code alone", "200\r\n", ok({reply(200, "")})},
      {"leading blanks removed, trailing kept", "200   OK  \r\n", ok({reply(200, "OK  ")})},
      {"only blanks are stripped", "200\tOK\r\n", ok({reply(200, "\tOK")})},
      {"plus sign and two digits", "+20 x\r\n", ok({reply(20, "x")})},
      {"three digits run into the text", "999abc\r\n", ok({reply(999, "abc")})},
      {"CR CR LF", "200 OK\r\r\n", ok({reply(200, "OK")})},
      {"LF alone", "200 OK\n201 B\n", ok({reply(200, "OK"), reply(201, "B")})},
      {"final line without LF", "200 OK", ok({reply(200, "OK")})},
      {"short status line", "OK\r\n", fails("malformed CGP status line: \"OK\"")},
      {"empty status line", "\r\n", fails("malformed CGP status line: \"\"")},
      {"quoted form of a short line", "\"\t\r\n", fails("malformed CGP status line: \"\\\"\\t\"")},
      {"plus sign and letters", "+OK\r\n",
       fails("non-numeric CGP status code in \"+OK\": invalid digit found in string")},
      {"minus sign", "-12 x\r\n",
       fails("non-numeric CGP status code in \"-12 x\": invalid digit found in string")},
      {"multi-byte character in the code", "2\xC3\xA9 x\r\n",
       fails("non-numeric CGP status code in \"2\xC3\xA9 x\": invalid digit found in string")},
      {"not UTF-8", "200 \xFF\r\n", fails("stream did not contain valid UTF-8")},
      {"block without brackets never ends", "200 data follow\r\n\"just text\"\r\n", incomplete()},
      {"block cut short", "200 data follow\r\n{a=1;\r\n", incomplete()},
  };
  // Each case runs with slices of 1 byte, 3 bytes and the whole stream in one push, so the result
  // must not depend on where reads split the bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size() + 1}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(read_stream(c.bytes, chunk), c.expected);
    }
  }
}

// Feeding line by line shows that `feed` returns true only on the line that completes the reply,
// and that `in_block` is set from the announcing status line until the closing bracket.
TEST(ReplyReader, AnnouncesWhenItIsInsideABlock) {
  ReplyReader r;
  EXPECT_FALSE(r.in_block());
  EXPECT_FALSE(r.feed("200 data follow"));
  EXPECT_TRUE(r.in_block());
  // The opening bracket sits inside a quoted string, so it does not raise the depth and the single
  // `}` on the next line closes the block.
  EXPECT_FALSE(r.feed("{a=\"(\";"));
  EXPECT_TRUE(r.feed("}"));
  EXPECT_FALSE(r.in_block());
  EXPECT_EQ(r.take(), reply(200, "data follow", "{a=\"(\";\n}"));
}

// ---------------------------------------------------------------------------------------
// Pure helpers.

TEST(TruncateForLog, CutsAfter120CharactersNotBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The limit counts characters: 121 copies of this two-byte character are 242 bytes, and the
  // expected output keeps 120 of them plus the ellipsis.
  const std::string e = "\xC3\xA9";  // one character, two bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Last case: 119 letters, one multi-byte character and "b" make 121 characters, so the
  // multi-byte character is kept whole as the 120th and only "b" is replaced by the ellipsis.
  const std::vector<Case> cases = {
      {"", ""},
      {times("a", 120), times("a", 120)},
      {times("a", 121), times("a", 120) + "\u2026"},
      {times(e, 120), times(e, 120)},
      {times(e, 121), times(e, 120) + "\u2026"},
      {times("a", 119) + "\U0001F600" + "b", times("a", 119) + "\U0001F600" + "\u2026"},
  };
  // Exactly 120 characters come back unchanged; only longer input gains the ellipsis.
  for (const auto& c : cases) EXPECT_EQ(truncate_for_log(c.input), c.expected);
}

// The cases show codes 200 to 299 with a block give the block text, an empty block included; a 2xx
// reply without a block and any code outside 200 to 299 are errors.
TEST(ExpectData, AcceptsOnly2xxRepliesWithABlock) {
  struct Case {
    CliReply reply;
    std::string result;  // the block, or the error
  };
  const std::vector<Case> cases = {
      {reply(200, "data follow", "{a=1;}"), "{a=1;}"},
      {reply(299, "data follow", ""), ""},
      {reply(200, "OK"), "expected `data follow` reply, got `200 OK`"},
      {reply(500, "data follow", "{}"), "CGP reply 500: data follow"},
      {reply(199, "data follow", "{}"), "CGP reply 199: data follow"},
      {reply(300, "x"), "CGP reply 300: x"},
  };
  for (const auto& c : cases) {
    // When `expect_data` throws, the first expectation is never evaluated and the rendered error
    // is compared with the same `result` field instead.
    try {
      EXPECT_EQ(expect_data(c.reply), c.result);
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), c.result);
    }
  }
}

// Accepted names include letters beyond ASCII and the `*` and `@` characters; refused ones hold
// blanks, control bytes, the CLI's structural punctuation, quotes, backslashes, some multi-byte
// sequences or bytes that are not UTF-8.
TEST(CliName, AcceptsDomainNamesAndRefusesWhatWouldChangeTheCommand) {
  for (const std::string& ok :
       std::vector<std::string>{"a.example", "mail-1.example.com", "xn--bcher-kva.example",
                                "b\xC3\xBC"
                                "cher.example",
                                "*.example", "user@example"}) {
    EXPECT_TRUE(is_safe_cli_name(ok)) << ok;
  }
  // The NUL case is built with an explicit length of 3, since a C string literal would end at the
  // NUL byte and test only "a".
  for (const std::string& bad : std::vector<std::string>{"",
                                                         "a b",
                                                         "a\tb",
                                                         "a\r\nQUIT",
                                                         std::string("a\0b", 3),
                                                         "a{b",
                                                         "a}",
                                                         "a(b",
                                                         "a)",
                                                         "[a]",
                                                         "a;b",
                                                         "a,b",
                                                         "a=b",
                                                         "a\"b",
                                                         "a\\b",
                                                         "a\x7f",
                                                         "a\xC2\x85",
                                                         "a\xC2\xA0z",
                                                         "a\xE2\x80\x83z",
                                                         "a\xFF"}) {
    EXPECT_FALSE(is_safe_cli_name(bad)) << quote(bad);
  }
  // `check_cli_name` is the throwing form of `is_safe_cli_name`; FAIL() marks the case where it
  // returned without throwing.
  try {
    check_cli_name("a b");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "domain name \"a b\" is not safe to put into a CLI command");
  }
}

// 253 octets is the longest name accepted; every case below is at least 254 and must be refused
// with a message giving the real length and a cut copy of the name.
TEST(CliName, NamesLongerThanADnsNameAreRefusedNamingTheLimitAndTheNameCut) {
  // A name of exactly 253 passes all three checks, fixing the limit as inclusive.
  EXPECT_TRUE(is_safe_cli_name(std::string(253, 'a')));
  EXPECT_EQ(name_too_long(std::string(253, 'a')), std::nullopt);
  EXPECT_NO_THROW(check_cli_name(std::string(253, 'a')));
  struct Case {
    std::string name;
    std::string shown;
  };
  // A 1 MiB name: the message shows it only as cut by `cut_body_text`, and the size check on the
  // rendered error proves the whole name is not copied in.
  const std::string big(1 << 20, 'b');
  const Case cases[] = {
      {std::string(254, 'a'), std::string(254, 'a')},
      {std::string(254, ' '), std::string(254, ' ')},  // the length is judged first
      {big, cut_body_text(big)},
      {std::string(5000, '\xff'), cut_body_text(std::string(5000, '\xff'))},
  };
  for (const auto& c : cases) {
    // For the 254-byte name the message reads "... is 254 octets long; a domain name has at most
    // 253".
    const std::string text = "domain name " + quote(c.shown) + " is " + std::to_string(c.name.size()) +
                             " octets long; a domain name has at most 253";
    EXPECT_FALSE(is_safe_cli_name(c.name));
    EXPECT_EQ(name_too_long(c.name), text);
    try {
      check_cli_name(c.name);
      ADD_FAILURE() << "not refused: " << c.name.size();
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), text);
      EXPECT_LT(e.render().size(), 20000u);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Sessions against the fake server.

template <class F>
void run(F&& body) {
  // A new runtime per call, so each session test runs its coroutine to completion on its own event
  // loop before the next expectations.
  Runtime rt;
  rt.block_on(body());
}

// Awaits the task and returns its rendered Error, or "<no error>" if it finished; the task's own
// result is dropped.
template <class T>
Task<std::string> failure_of(Task<T> op) {
  try {
    co_await std::move(op);
  } catch (const Error& e) {
    co_return e.render();
  }
  co_return "<no error>";
}

// Short enough that a silent server fails the test quickly, long enough that the lines a
// test expects (the banner, the login replies) arrive in time on a slow, loaded machine.
CliTimeouts short_timeouts() {
  // `connect` bounds reaching the server, `line` each read of a line, and `quit` the wait for
  // QUIT's answer.
  CliTimeouts t;
  t.connect = 10s;
  t.line = 2s;
  t.quit = 300ms;
  return t;
}

// The fake's expected credentials are "admin" and "secret"; the received list shows login, the
// command and QUIT in order and nothing else.
TEST(CliSession, LogsInAndRunsCommands) {
  FakeCgpServer fake;
  fake.set_banner("200 fake.example CommuniGate Pro ready");
  fake.add_domain("a.example", {{"CertificateType", "Enabled"}});
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    EXPECT_EQ(s.banner(), "200 fake.example CommuniGate Pro ready");
    CliReply r = co_await s.command("LISTDOMAINS");
    EXPECT_EQ(r, reply(200, "data follow", "(a.example)"));
    co_await CliSession::quit(std::move(s));
  });
  // Checked after `run` returns, so all client traffic has been sent and recorded.
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"USER admin", "PASS secret", "LISTDOMAINS", "QUIT"}));
  EXPECT_TRUE(fake.quit_received());
  EXPECT_TRUE(fake.wait_idle(10s));
}

// The cases show a USER reply with code 200, 300 or 399 lets login go on to PASS, while 401 stops
// before PASS; a PASS reply of 300 or 199 is an authentication failure; read errors are prefixed
// by the step they came from.
TEST(CliSession, LoginAcceptanceRules) {
  struct Case {
    std::string name;
    std::function<void(FakeCgpServer&)> script;
    std::string pass;
    std::string error;  // empty: logged in
    bool pass_sent;
  };
  // `pass_sent` records whether PASS reached the fake, so a failure before PASS is told apart from
  // one after it.
  const std::vector<Case> cases = {
      {"USER 300", [](auto& f) { f.set_user_reply(300, "x"); }, "secret", "", true},
      {"USER 200", [](auto& f) { f.set_user_reply(200, "x"); }, "secret", "", true},
      {"USER 399", [](auto& f) { f.set_user_reply(399, "x"); }, "secret", "", true},
      {"USER 401", [](auto& f) { f.set_user_reply(401, "x"); }, "secret", "USER rejected: 401 x", false},
      {"PASS 300", [](auto& f) { f.fault("PASS", CgpFault::error(300, "x")); }, "secret",
       "authentication failed: 300 x", true},
      {"PASS 199", [](auto& f) { f.fault("PASS", CgpFault::error(199, "x")); }, "secret",
       "authentication failed: 199 x", true},
      {"wrong password", [](auto&) {}, "wrong", "authentication failed: 515 password is wrong", true},
      {"no banner", [](auto& f) { f.fault("BANNER", CgpFault::close()); }, "secret",
       "read banner: CGP CLI connection closed unexpectedly", false},
      {"banner not UTF-8", [](auto& f) { f.fault("BANNER", CgpFault::lines({"\xFF"})); }, "secret",
       "read banner: stream did not contain valid UTF-8", false},
      {"USER reply malformed", [](auto& f) { f.fault("USER", CgpFault::lines({"OK"})); }, "secret",
       "USER response: malformed CGP status line: \"OK\"", false},
      {"PASS reply missing", [](auto& f) { f.fault("PASS", CgpFault::close()); }, "secret",
       "PASS response: CGP CLI connection closed unexpectedly", true},
  };
  // A fresh fake per case, so faults and received lines from one case do not leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    c.script(fake);
    std::string result;
    run([&]() -> Task<void> {
      result = co_await failure_of(CliSession::connect(fake.config("admin", c.pass), short_timeouts()));
    });
    EXPECT_EQ(result, c.error.empty() ? "<no error>" : c.error);
    // Counts PASS lines on this case's fake: 1 when the login reached the password step, 0 when it
    // stopped earlier.
    EXPECT_EQ(fake.received("PASS").size(), c.pass_sent ? 1u : 0u);
  }
}

// The refusal text must name host and port in the form "connect HOST:PORT: reason", with the
// operating system's text for ECONNREFUSED.
TEST(CliSession, ConnectFailuresNameTheEndpoint) {
  test::RefusingPort refusing;
  const uint16_t port = refusing.port();
  CgpConfig cgp;
  cgp.host = "127.0.0.1";
  cgp.port = port;
  std::string result;
  run([&]() -> Task<void> { result = co_await failure_of(CliSession::connect(cgp, short_timeouts())); });
  // `os_error_text` supplies the platform's wording, so the test does not hard-code a message.
  EXPECT_EQ(result, fmt::format("connect 127.0.0.1:{}: {}", port, os_error_text(ECONNREFUSED)));
}

// The host must be refused as a whole; resolving only the bytes before the NUL would reach the
// fake on 127.0.0.1.
TEST(CliSession, AHostNameWithANulIsNotCutShort) {
  FakeCgpServer fake;
  CgpConfig cgp = fake.config();
  // 9 characters of the address, one NUL and 13 characters of suffix make the 23 given as the
  // length.
  cgp.host = std::string("127.0.0.1\0.evil.example", 23);
  std::string result;
  run([&]() -> Task<void> { result = co_await failure_of(CliSession::connect(cgp, short_timeouts())); });
  EXPECT_EQ(result, fmt::format("connect {}:{}: host name holds a NUL byte", cgp.host, cgp.port));
  // The fake accepted no connection, so the refusal happened before any connect.
  EXPECT_EQ(fake.connections_accepted(), 0);
}

// Passes only if a failed attempt on one resolved address moves on to the next instead of failing
// the whole connect.
TEST(CliSession, TriesEveryResolvedAddress) {
  // "localhost" may resolve to ::1 before 127.0.0.1; the fake listens on 127.0.0.1 only.
  FakeCgpServer fake;
  CgpConfig cgp = fake.config();
  cgp.host = "localhost";
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(cgp, short_timeouts());
    EXPECT_EQ((co_await s.command("NOOP")).code, 200);
  });
}

// With backlog 0 and four fillers connecting, the queue is full, so the session's own handshake
// gets no answer and only the `connect` limit can end it.
TEST(CliSession, ConnectTimesOutWhenNoConnectionIsAccepted) {
  // A listener with a full backlog that never accepts: further handshakes go unanswered.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 lets the kernel queue very few pending connections, which the fillers use up.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Non-blocking connects return at once; their handshakes complete in the background while the
  // poll below waits.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // The backlog is full once a filler's handshake is done; a loaded machine may take a while.
  test::wait_until(
      [&] {
        std::vector<pollfd> polls;
        for (int fd : fillers) polls.push_back(pollfd{fd, POLLOUT, 0});
        // POLLOUT on a filler means its handshake has finished, which is taken as the sign that
        // the backlog is now full.
        return ::poll(polls.data(), polls.size(), 0) > 0;
      },
      10s);
  CgpConfig cgp;
  cgp.host = "127.0.0.1";
  cgp.port = ntohs(addr.sin_port);
  CliTimeouts t = short_timeouts();
  // 400 ms replaces the 10 s default so the time-out is seen quickly; the elapsed time is checked
  // against it below.
  t.connect = 400ms;
  std::string result;
  // Timed around `run` alone, so the wait for the fillers is not counted.
  auto start = std::chrono::steady_clock::now();
  run([&]() -> Task<void> { result = co_await failure_of(CliSession::connect(cgp, t)); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Fillers and listener are closed before any expectation, so a skip or failure below does not
  // leak their descriptors.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  // If the handshake completed anyway, the session reads and fails on the banner, which this
  // kernel's behaviour explains rather than the code under test.
  if (result.find("read banner") != std::string::npos)
    GTEST_SKIP() << "this kernel completed the handshake despite the full backlog";
  // The expected text has no OS error part: a time-out is reported as "connect HOST:PORT timed
  // out".
  EXPECT_EQ(result, fmt::format("connect 127.0.0.1:{} timed out", cgp.port));
  EXPECT_GE(elapsed, 400ms);
  // Far below the system's own connect time-out (minutes), with room for a loaded machine.
  EXPECT_LT(elapsed, 10s);
}

// The same settings are read once with the whole block on one line and again with it spread over
// several lines, and both must parse to the same dictionary.
TEST(CliSession, SettingsReadInOneOrManyLines) {
  FakeCgpServer fake;
  fake.add_domain("a.example", {{"CertificateType", "Enabled"},
                                {"SecureCertificate", FakeCgpServer::quoted("MIIB+/==")},
                                {"Aliases", "(mail.a.example,\"b c\")"}});
  // Values stay in their wire form: the quoted certificate keeps its quotes and the alias list its
  // parentheses.
  const SettingsDict expected = {{"CertificateType", "Enabled"},
                                 {"SecureCertificate", "\"MIIB+/==\""},
                                 {"Aliases", "(mail.a.example,\"b c\")"}};
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    EXPECT_EQ(co_await get_domain_effective_settings(s, "a.example"), expected);
    // From here on the fake sends blocks over several lines, checked below by counting more than
    // two line breaks in the raw reply.
    fake.set_multi_line_blocks(true);
    CliReply r = co_await s.command("GETDOMAINEFFECTIVESETTINGS a.example");
    // The reader joins block lines with LF, so the count of '\n' shows the block really arrived in
    // several lines.
    EXPECT_GT(std::count(r.data->begin(), r.data->end(), '\n'), 2);
    EXPECT_EQ(parse_dict(expect_data(r), kDictKeysLimit), expected);
    EXPECT_EQ(co_await get_domain_effective_settings(s, "a.example"), expected);
  });
}

// The expected texts show reply-level errors (an error code, a missing block) and the parse error
// carry no command prefix, while read failures on the connection are prefixed by the command line
// sent.
TEST(CliSession, SettingsReadFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeCgpServer&)> script;
    std::string error;
  };
  const std::string cmd = "GETDOMAINEFFECTIVESETTINGS a.example";
  // "closed mid-block" and "block that never closes" add "reading `data follow` block" to tell a
  // failure inside a block from one at the status line.
  const std::vector<Case> cases = {
      {"error reply",
       [](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::error(512, "no such domain")); },
       "CGP reply 512: no such domain"},
      {"no block", [](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 OK"})); },
       "expected `data follow` reply, got `200 OK`"},
      {"not a dictionary",
       [](auto& f) {
         f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 data follow", "(a)"}));
       },
       "parse settings for a.example: parse dict: expected '{', got '(' at byte 0"},
      {"connection closed", [](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::close()); },
       cmd + ": CGP CLI connection closed unexpectedly"},
      {"closed mid-block",
       [](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::close_mid_block()); },
       cmd + ": reading `data follow` block: CGP CLI connection closed unexpectedly"},
      {"no answer", [](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::silence()); },
       cmd + ": recv line timed out"},
      {"block that never closes",
       [](auto& f) {
         f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 data follow", "\"just text\""}));
       },
       cmd + ": reading `data follow` block: recv line timed out"},
  };
  // Each case connects a new session to its own fake, so a broken stream in one case cannot
  // disturb another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    fake.add_domain("a.example", {{"A", "1"}});
    c.script(fake);
    std::string result;
    run([&]() -> Task<void> {
      auto s = co_await CliSession::connect(fake.config(), short_timeouts());
      result = co_await failure_of(get_domain_effective_settings(s, "a.example"));
    });
    EXPECT_EQ(result, c.error);
  }
}

// The command line is built as the domain name, then the pairs as "key=value;" inside braces, with
// values sent exactly as given, quotes included.
TEST(CliSession, UpdateSendsTheExactLineAndTheReadBackSeesIt) {
  FakeCgpServer fake;
  fake.add_domain("d", {{"CertificateType", "Enabled"}});
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    Pairs pairs1 = Pairs{{"CertificateType", "Disabled"}};

    // Replaces the existing "Enabled" value, as the read-back further down shows.
    CliReply r = co_await update_domain_settings(s, "d", pairs1);
    EXPECT_EQ(r.code, 200);
    // An empty list still sends a command, with "{}" as its dictionary.
    Pairs pairs2 = Pairs{};

    r = co_await update_domain_settings(s, "d", pairs2);
    EXPECT_EQ(r.code, 200);
    // Values are already in wire form with their quotes; the sent line below shows they are passed
    // through unchanged and in the given order.
    Pairs pairs3 = Pairs{{"SecureCertificate", "\"QUJD\""}, {"CAChain", "\"REVG\""}};

    r = co_await update_domain_settings(s, "d", pairs3);
    auto settings = co_await get_domain_effective_settings(s, "d");
    // The read-back holds every key set so far, so the updates change the named keys and leave the
    // others in place.
    EXPECT_EQ(settings, (SettingsDict{{"CertificateType", "Disabled"},
                                      {"SecureCertificate", "\"QUJD\""},
                                      {"CAChain", "\"REVG\""}}));
  });
  // Read after `run`, so all three update lines have been recorded.
  auto sent = fake.received("UPDATEDOMAINSETTINGS");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "UPDATEDOMAINSETTINGS d {CertificateType=Disabled;}");
  EXPECT_EQ(sent[1], "UPDATEDOMAINSETTINGS d {}");
  EXPECT_EQ(sent[2], "UPDATEDOMAINSETTINGS d {SecureCertificate=\"QUJD\";CAChain=\"REVG\";}");
}

// Exercises the fake's fault modes that later checks of an installed certificate have to cope
// with: an error reply whose change is stored anyway, a success that stores nothing, and a
// read-back that differs once.
TEST(CliSession, FakeFaultsForInstallationReadBacks) {
  FakeCgpServer fake;
  fake.add_domain("d", {{"SecureCertificate", "\"OLD=\""}});
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    // An error reply that still stores the change.
    fake.fault("UPDATEDOMAINSETTINGS", CgpFault::error(500, "busy").still_applied());
    // Even with the error reply, the read-back below shows the new value stored.
    Pairs pairs4 = Pairs{{"SecureCertificate", "\"NEW=\""}};

    CliReply r = co_await update_domain_settings(s, "d", pairs4);
    EXPECT_EQ(r, reply(500, "busy"));
    EXPECT_EQ((co_await get_domain_effective_settings(s, "d")).at("SecureCertificate"), "\"NEW=\"");
    // A change accepted but not stored.
    fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
    Pairs pairs5 = Pairs{{"SecureCertificate", "\"NEWER=\""}};

    // `ignore` answers 200 yet keeps the old value, so only a read-back can reveal the change was
    // not made.
    r = co_await update_domain_settings(s, "d", pairs5);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ((co_await get_domain_effective_settings(s, "d")).at("SecureCertificate"), "\"NEW=\"");
    // A read-back that shows another certificate, once.
    fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "d",
                   CgpFault::overlay_settings({{"SecureCertificate", "\"OTHER=\""}}));
    // The overlay alters only this one read; the next read and the fake's stored setting both show
    // the real value.
    EXPECT_EQ((co_await get_domain_effective_settings(s, "d")).at("SecureCertificate"), "\"OTHER=\"");
    EXPECT_EQ((co_await get_domain_effective_settings(s, "d")).at("SecureCertificate"), "\"NEW=\"");
  });
  EXPECT_EQ(fake.domain_setting("d", "SecureCertificate"), "\"NEW=\"");
}

// Any CR, LF or NUL in a command line makes the session refuse it before writing anything, since
// the server would read such bytes as the end of one command and the start of another.
TEST(CliSession, RefusesLinesThatWouldSplitIntoSeveralCommands) {
  FakeCgpServer fake;
  fake.add_domain("d");
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    // Each of CR+LF, LF alone, CR alone and NUL is tested on its own; the NUL string is given an
    // explicit length of 9.
    for (const std::string& bad :
         std::vector<std::string>{"NOOP\r\nQUIT", "NOOP\nQUIT", "NOOP\rQUIT", std::string("NOOP\0QUIT", 9)}) {
      EXPECT_EQ(co_await failure_of(s.command(bad)),
                "refusing to send a CLI line holding CR, LF or NUL; nothing was sent");
    }
    Pairs pairs6 = Pairs{};

    // A domain name carrying its own dictionary is refused by the name check, so it cannot add
    // settings to the command.
    EXPECT_EQ(co_await failure_of(update_domain_settings(s, "d {CertificateType=Disabled;} x", pairs6)),
              "domain name \"d {CertificateType=Disabled;} x\" is not safe to put into a CLI command");
    // The settings read prefixes its errors with the command; the update returns the name check's
    // text alone.
    EXPECT_EQ(co_await failure_of(get_domain_effective_settings(s, "d;x")),
              "GETDOMAINEFFECTIVESETTINGS d;x: domain name \"d;x\" is not safe to put into a CLI command");
    // Nothing was sent, and the session goes on.
    EXPECT_EQ((co_await s.command("NOOP")).code, 200);
  });
  // Only the login and the final NOOP reached the fake, proving every refusal came before sending.
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"USER admin", "PASS secret", "NOOP"}));

  // The password is not sent either, and the error does not show it.
  std::string result;
  // A password holding CR LF fails with the generic refusal, so the password itself never appears
  // in the error.
  run([&]() -> Task<void> {
    result = co_await failure_of(CliSession::connect(fake.config("admin", "sec\r\nret")));
  });
  EXPECT_EQ(result, "refusing to send a CLI line holding CR, LF or NUL; nothing was sent");
  // The one PASS counted was sent by the first session on this same fake; the second session sent
  // none.
  EXPECT_EQ(fake.received("PASS").size(), 1u);
}

// A name past 253 octets is refused before anything is sent, for both the read and the update, and
// the session stays usable.
TEST(CliSession, NamesLongerThanADnsNameAreNeverSent) {
  FakeCgpServer fake;
  const std::string big(1 << 20, 'd');
  // 1 << 20 is 1048576 bytes, the length quoted in the expected refusal.
  const std::string refusal = *name_too_long(big);
  EXPECT_EQ(refusal, "domain name " + quote(cut_body_text(big)) +
                         " is 1048576 octets long; a domain name has at most 253");
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    // The command prefix on this error also shows the name cut, so the error is never the size of
    // the name.
    EXPECT_EQ(co_await failure_of(get_domain_effective_settings(s, big)),
              "GETDOMAINEFFECTIVESETTINGS " + cut_body_text(big) + ": " + refusal);
    const std::string name254(254, 'e');
    Pairs pairs = Pairs{{"CertificateType", "Disabled"}};
    // A name of 254 bytes is just over the limit; the update returns the bare refusal with no
    // command prefix.
    EXPECT_EQ(co_await failure_of(update_domain_settings(s, name254, pairs)), *name_too_long(name254));
    EXPECT_EQ((co_await s.command("NOOP")).code, 200);
  });
  // Only the login and NOOP lines arrived, so neither oversized name was written to the socket.
  EXPECT_EQ(fake.received(), (std::vector<std::string>{"USER admin", "PASS secret", "NOOP"}));
}

// An error reply that was read to its end leaves the stream in step, so later commands on the same
// session still work.
TEST(CliSession, AFailedCommandLeavesTheSessionUsableWhenTheStreamIsInStep) {
  FakeCgpServer fake;
  fake.fault("NOOP", CgpFault::error(500, "unknown command"));
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config(), short_timeouts());
    // A 500 reply is returned as a reply, not thrown: `command` only reports failures of the
    // stream itself.
    EXPECT_EQ(co_await s.command("NOOP"), reply(500, "unknown command"));
    // The fake has no "a.example" here, and its 512 answer becomes an error from the settings
    // helper.
    EXPECT_EQ(co_await failure_of(get_domain_effective_settings(s, "a.example")),
              "CGP reply 512: unknown domain name");
    // The fake has no domains, so the listing is the empty array "()".
    EXPECT_EQ(co_await s.command("LISTDOMAINS"), reply(200, "data follow", "()"));
  });
}

// A stray line after a complete reply is taken for the next command's status line; it
// fails that command and must not let the command after it read a reply shifted by one.
TEST(CliSession, AStrayLineAfterAReplyEndsTheSession) {
  // The fault's second line is left unread after NOOP's complete reply and becomes the first line
  // seen for the next command.
  FakeCgpServer fake;
  fake.fault("NOOP", CgpFault::lines({"200 OK", "* stray"}));
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config(), short_timeouts());
    EXPECT_EQ(co_await s.command("NOOP"), reply(200, "OK"));
    // The stray line fails as a status line, and from then on the session counts as out of step.
    EXPECT_EQ(co_await failure_of(s.command("LISTDOMAINS")),
              "non-numeric CGP status code in \"* stray\": invalid digit found in string");
    // The third command is refused at once; the fake count below shows only one LISTDOMAINS was
    // sent.
    EXPECT_EQ(co_await failure_of(s.command("LISTDOMAINS")),
              "CGP CLI session unusable: an earlier reply was not read to its end, so later lines cannot be "
              "matched to commands");
  });
  // Every line the session sent has been read once its connection is gone.
  EXPECT_TRUE(fake.wait_idle(10s));
  // After the session is dropped the fake drains its lines, so this count is final.
  EXPECT_EQ(fake.received("LISTDOMAINS").size(), 1u);
}

// Each case leaves part of a reply unread when the first command fails; after waiting for the rest
// to arrive, the next command must be refused unsent instead of reading those leftover lines as
// its answer.
TEST(CliSession, ALateReplyIsNeverTakenForALaterCommand) {
  const std::string refused =
      "CGP CLI session unusable: an earlier reply was not read to its end, so later lines cannot be matched "
      "to "
      "commands";
  // `first_error` is the failure of the first command; the second is always `refused`.
  struct Case {
    std::string name;
    CgpFault fault;
    std::string first_error;
    std::chrono::milliseconds settle;  // time for the rest of the reply to arrive before the next command
  };
  // The late reply comes 1 s after the 2 s line time-out and 1 s before the next command.
  const std::vector<Case> cases = {
      {"late status line", CgpFault::delayed(3000ms), "recv line timed out", 2000ms},
      {"block stalls", CgpFault::lines({"200 data follow", "{a=1;"}),
       "reading `data follow` block: recv line timed out", 200ms},
      {"garbage inside a block", CgpFault::lines({"200 data follow", "{a=\xFF;", "}"}),
       "reading `data follow` block: stream did not contain valid UTF-8", 200ms},
      {"status line not UTF-8 announcing a block",
       CgpFault::lines({"200 data follow \xFF", "{", "200 OK", "}"}), "stream did not contain valid UTF-8",
       200ms},
      {"status line not UTF-8", CgpFault::lines({"200 \xFF", "200 OK"}), "stream did not contain valid UTF-8",
       200ms},
      {"letters for digits announcing a block",
       CgpFault::lines({"2OO data follow", "{PrivateSecureKey=\"a2V5\";SecureCertificate=\"Y2VydA==\";}"}),
       "non-numeric CGP status code in \"2OO data follow\": invalid digit found in string", 200ms},
      {"short status line", CgpFault::lines({"OK", "200 OK"}), "malformed CGP status line: \"OK\"", 200ms},
  };
  // Each case uses its own fake with the fault on LISTDOMAINS, so the leftover lines come from
  // that command alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    fake.fault("LISTDOMAINS", c.fault);
    run([&]() -> Task<void> {
      auto s = co_await CliSession::connect(fake.config(), short_timeouts());
      EXPECT_EQ(co_await failure_of(s.command("LISTDOMAINS")), c.first_error);
      co_await asio::steady_timer(co_await asio::this_coro::executor, c.settle)
          .async_wait(asio::use_awaitable);
      // Sleeping `settle` first makes sure the leftover lines are already waiting in the socket
      // when NOOP would be sent.
      EXPECT_EQ(co_await failure_of(s.command("NOOP")), refused);
    });
    // No NOOP reached the fake, so the refusal happens before writing.
    EXPECT_TRUE(fake.received("NOOP").empty());
  }
}

// ---------------------------------------------------------------------------------------
// Every reply bounded in size and time.

const std::string kRefused =
    "CGP CLI session unusable: an earlier reply was not read to its end, so later lines cannot be matched to "
    "commands";

// A line time-out far beyond the reply limits, so only they can end a reply.
CliTimeouts reply_limits(std::size_t bytes, std::chrono::steady_clock::duration deadline) {
  // Starts from the short time-outs and keeps their connect and quit values.
  CliTimeouts t = short_timeouts();
  // 10 s is far beyond the reply limits used with this helper, so a failure before it comes from a
  // reply limit and not the line time-out.
  t.line = 10s;
  t.reply_bytes = bytes;
  t.reply = deadline;
  return t;
}

// The failure of connecting and then of one NOOP, or "<no error>".
Task<std::string> connect_and_noop(const FakeCgpServer& fake, CliTimeouts t, std::optional<CliSession>& s) {
  // The session is kept in the caller's optional, so after a NOOP failure the caller can try
  // another command on it; if connect fails, the optional stays empty.
  try {
    s.emplace(co_await CliSession::connect(fake.config(), t));
  } catch (const Error& e) {
    co_return e.render();
  }
  // Returns "<no error>" when NOOP succeeds, as `failure_of` does.
  co_return co_await failure_of(s->command("NOOP"));
}

// The limits render in the largest unit that divides them exactly, so 1000 bytes stay bytes, 1024
// becomes "1 KiB" and 1 << 20 becomes "1 MiB" in the tests below.
TEST(CliTimeouts, TheDefaultLimitsNameThemselves) {
  // A default-built CliTimeouts holds the limits used when none are given.
  EXPECT_EQ(reply_too_long_text(CliTimeouts{}.reply_bytes), "CGP reply longer than 64 MiB");
  EXPECT_EQ(reply_too_late_text(CliTimeouts{}.reply), "CGP reply not complete within 120 s");
  EXPECT_EQ(reply_too_long_text(1000), "CGP reply longer than 1000 bytes");
  EXPECT_EQ(reply_too_late_text(1500ms), "CGP reply not complete within 1500 ms");
}

// The limit holds the status line and the block with their line ends, and starts anew for
// each reply.
TEST(CliSession, AReplyMayFillItsSizeLimitAndNoMore) {
  // 17 bytes including its CR LF, which count toward the limit.
  const std::string block_start = "200 data follow\r\n";
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: read, twice in a row
  };
  // With a 1024-byte limit: "200 " (4) + 1018 x's + CR LF (2) is exactly 1024 and passes, while
  // 1019 x's or one more CR make 1025 and fail; for blocks, 17 + "(" + 1003 a's + ")" + CR LF is
  // 1024, and 300 lines of 4 bytes exceed it.
  const std::vector<Case> cases = {
      {"status line at the limit", "200 " + std::string(1018, 'x') + "\r\n", ""},
      {"status line one byte over", "200 " + std::string(1019, 'x') + "\r\n", "CGP reply longer than 1 KiB"},
      {"a CR more is over", "200 " + std::string(1018, 'x') + "\r\r\n", "CGP reply longer than 1 KiB"},
      {"block at the limit", block_start + "(" + std::string(1003, 'a') + ")\r\n", ""},
      {"block one byte over", block_start + "(" + std::string(1004, 'a') + ")\r\n",
       "reading `data follow` block: CGP reply longer than 1 KiB"},
      {"block of many lines over",
       block_start + "(\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 300; ++i) lines += "a,\r\n";
             return lines;
           }() +
           ")\r\n",
       "reading `data follow` block: CGP reply longer than 1 KiB"},
  };
  // Each case connects with a 1 KiB limit and a 60 s deadline, so only the size limit can end the
  // reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    fake.fault("NOOP", CgpFault::raw(c.reply), 2);
    const std::string first = c.error.empty() ? "<no error>" : c.error;
    // After an over-long reply the session is out of step and the second NOOP must be refused; a
    // reply within the limit allows a second read, showing the count starts again.
    const std::string second = c.error.empty() ? "<no error>" : kRefused;
    run([&]() -> Task<void> {
      std::optional<CliSession> s;
      // `reply_limits(1024, 60s)` sets the size limit the case texts refer to as 1 KiB.
      EXPECT_EQ(co_await connect_and_noop(fake, reply_limits(1024, 60s), s), first);
      if (!s) co_return;
      EXPECT_EQ(co_await failure_of(s->command("NOOP")), second);
    });
    // A refused second NOOP is never sent, so an error case shows one NOOP on the fake instead of
    // two.
    EXPECT_EQ(fake.received("NOOP").size(), c.error.empty() ? 2u : 1u);
  }
}

// Endless bytes end at the size limit, checked while they arrive, and a reply that keeps
// coming, each piece well within the line time-out, ends at the deadline of the whole
// reply; the session is then refused, and letting it go ends the stream.
TEST(CliSession, AnEndlessOrTrickledReplyEndsAtItsLimits) {
  // `verb` picks where the fault strikes; "BANNER" fails the connect itself, so no session exists
  // to test afterwards.
  struct Case {
    std::string name;
    std::string verb;
    CgpFault fault;
    CliTimeouts limits;
    std::string error;
  };
  // 1 MiB and a 60 s deadline: the size limit ends the stream long before the deadline.
  const CliTimeouts by_size = reply_limits(1 << 20, 60s);
  // 1 MiB and a 1 s deadline: bytes trickled every 100 ms reach far less than 1 MiB in 1 s and
  // each arrives well inside the 10 s line time-out, so only the deadline can end them.
  const CliTimeouts by_time = reply_limits(1 << 20, 1s);
  const std::vector<Case> cases = {
      {"bytes at the banner", "BANNER", CgpFault::stream("", "x"), by_size,
       "read banner: CGP reply longer than 1 MiB"},
      {"endless status line", "NOOP", CgpFault::stream("200 ", "x"), by_size, "CGP reply longer than 1 MiB"},
      {"block that never closes", "NOOP", CgpFault::stream("200 data follow\r\n{", "a=1;\r\n"), by_size,
       "reading `data follow` block: CGP reply longer than 1 MiB"},
      {"endless line in a block", "NOOP", CgpFault::stream("200 data follow\r\n(", "a,"), by_size,
       "reading `data follow` block: CGP reply longer than 1 MiB"},
      {"bytes trickled at the banner", "BANNER", CgpFault::stream("", "x", 100ms), by_time,
       "read banner: CGP reply not complete within 1 s"},
      {"bytes of the status line trickled", "NOOP", CgpFault::stream("200 ", "x", 100ms), by_time,
       "CGP reply not complete within 1 s"},
      {"lines of a block trickled", "NOOP", CgpFault::stream("200 data follow\r\n{", "a=1;\r\n", 100ms),
       by_time, "reading `data follow` block: CGP reply not complete within 1 s"},
  };
  // A new fake per case, so each endless stream ends with its own connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    fake.fault(c.verb, c.fault);
    run([&]() -> Task<void> {
      std::optional<CliSession> s;
      // Without its limits the reply would go on for ever: the test gives up long after them.
      auto failure = co_await with_timeout(60s, connect_and_noop(fake, c.limits, s));
      // Compared with the case's error, so a hang and a wrong error both fail the test.
      EXPECT_EQ(failure.value_or("<still reading>"), c.error);
      if (s) {
        EXPECT_EQ(co_await failure_of(s->command("NOOP")), kRefused);
      }
    });
    EXPECT_TRUE(fake.wait_idle(10s));
    // A banner fault fails the connect, so no NOOP is ever sent; the other cases send exactly one.
    EXPECT_EQ(fake.received("NOOP").size(), c.verb == "BANNER" ? 0u : 1u);
  }
}

// The mail server's text enters an error cut to a few KiB, however long it is.
TEST(CliSession, PeerTextInErrorsIsCut) {
  // A 1 MiB text from the server, with `cut` as the form expected in every error below.
  const std::string big(1 << 20, 'x');
  const std::string cut = cut_body_text(big);
  const std::string cmd = "GETDOMAINEFFECTIVESETTINGS a.example";
  struct Case {
    std::string name;
    std::function<void(FakeCgpServer&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"USER rejected", [&](auto& f) { f.set_user_reply(401, big); }, "USER rejected: 401 " + cut},
      {"PASS refused", [&](auto& f) { f.fault("PASS", CgpFault::error(300, big)); },
       "authentication failed: 300 " + cut},
      {"error reply", [&](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::error(500, big)); },
       "CGP reply 500: " + cut},
      {"no block", [&](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 " + big})); },
       "expected `data follow` reply, got `200 " + cut + "`"},
      {"status code not a number",
       [&](auto& f) { f.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"+OK" + big})); },
       cmd + ": non-numeric CGP status code in " + quote(cut_body_text("+OK" + big)) +
           ": invalid digit found in string"},
  };
  // Every case fails while connecting or reading settings, and each rendered error must equal its
  // expected text built from the cut copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    fake.add_domain("a.example");
    c.script(fake);
    std::string result;
    run([&]() -> Task<void> {
      auto read = [&]() -> Task<void> {
        auto s = co_await CliSession::connect(fake.config(), short_timeouts());
        co_await get_domain_effective_settings(s, "a.example");
      };
      result = co_await failure_of(read());
    });
    EXPECT_EQ(result, c.error);
    // A bound on the whole error text, a little above the size of one cut copy of the server's
    // text.
    EXPECT_LT(result.size(), 4300u);
  }
}

// QUIT must return without throwing whether the server answers, stays silent, closes or sends
// bytes that are not UTF-8, and must close the connection each time.
TEST(CliSession, QuitAnsweredUnansweredOrFailedNeverFails) {
  struct Case {
    std::string name;
    std::optional<CgpFault> fault;
    std::chrono::milliseconds min_wait;
  };
  const std::vector<Case> cases = {
      {"answered", std::nullopt, 0ms},
      {"unanswered", CgpFault::silence(), 300ms},
      {"connection closed", CgpFault::close(), 0ms},
      {"garbage", CgpFault::lines({"\xFF"}), 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgpServer fake;
    if (c.fault) fake.fault("QUIT", *c.fault);
    auto elapsed = std::chrono::steady_clock::duration{};
    // A quit bounded by the line time-out instead of its own would take 10 s.
    CliTimeouts t = short_timeouts();
    t.line = 10s;
    // The session is created inside `run`, and only `quit` is timed.
    run([&]() -> Task<void> {
      auto s = co_await CliSession::connect(fake.config(), t);
      auto start = std::chrono::steady_clock::now();
      co_await CliSession::quit(std::move(s));
      elapsed = std::chrono::steady_clock::now() - start;
    });
    EXPECT_TRUE(fake.quit_received());
    // The silent case must wait its full 300 ms quit limit before giving up.
    EXPECT_GE(elapsed, c.min_wait);
    // Under 5 s shows the quit limit, not the 10 s line limit, ended the wait.
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(fake.wait_idle(10s)) << "the connection was not closed";
  }
}

// Two sessions run side by side on one runtime, each with its own connection, and one reply is
// delayed without holding up the other.
TEST(CliSession, SeveralSessionsAtOnce) {
  FakeCgpServer fake;
  fake.add_domain("a.example");
  // The count of 1 lets the delay hit only one of the two LISTDOMAINS commands.
  fake.fault("LISTDOMAINS", CgpFault::delayed(200ms), 1);
  run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto one = [&]() -> Task<uint16_t> {
      auto s = co_await CliSession::connect(fake.config());
      co_return (co_await s.command("LISTDOMAINS")).code;
    };
    // The `&&` operator runs both coroutines concurrently and waits for both, giving their codes
    // as a pair.
    auto [a, b] = co_await (one() && one());
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 200);
  });
  // Two connections accepted, one per session, so the sessions did not share a socket.
  EXPECT_EQ(fake.connections_accepted(), 2);
}

// The events of a session, read from the log file. One test, since logging is set up
// once per process.
TEST(CliSession, EventsCarryNeitherLoginLinesNorThePassword) {
  // The log goes to a temporary directory read back at the end; QUILLON_LOG is unset so the
  // environment cannot replace the filter given here.
  test::TempDir dir;
  ::unsetenv("QUILLON_LOG");
  auto guard = logging::init_logging(dir.path().string(), "t.log", "quillon::cgp_cli=trace",
                                     std::chrono::system_clock::now());
  // If trace output for the client is not enabled after initialisation, the expected log lines
  // cannot appear, so the test is skipped.
  if (!logging::enabled(logging::Level::Trace, "quillon::cgp_cli")) GTEST_SKIP() << "trace filter not active";

  FakeCgpServer fake;
  fake.set_banner("200 hello there");
  fake.add_domain("a.example");
  // A distinctive password, so any appearance of it in the log can be found by search.
  const std::string pass = "pa55-w0rd-xyzzy";
  fake.add_account("root", pass);
  // "NOOP " plus 115 characters is exactly 120 and is logged whole; with 116 it is 121 and is
  // logged cut to 120 plus the ellipsis.
  const std::string cmd120 = "NOOP " + std::string(115, 'x');
  const std::string cmd121 = "NOOP " + std::string(116, 'y');
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config("root", pass));
    co_await s.command(cmd120);
    co_await s.command(cmd121);
    co_await s.command("LISTDOMAINS");
    co_await CliSession::quit(std::move(s));
    // Set after the first session's clean quit, so only the second session's QUIT goes unanswered
    // and times out after its 100 ms.
    fake.fault("QUIT", CgpFault::silence());
    CliTimeouts t;
    t.quit = 100ms;
    // A second session on the same fake, with a 100 ms quit limit so the unanswered QUIT is logged
    // quickly.
    auto s2 = co_await CliSession::connect(fake.config("root", pass), t);
    co_await CliSession::quit(std::move(s2));
  });
  // QUIT on a session out of step: the next line is the rest of an earlier reply (here a
  // key), which must neither be taken for QUIT's answer nor reach the log.
  FakeCgpServer garbled;
  // The letters in the status code make it fail before the block is read, leaving the key line
  // unread in the stream when QUIT follows.
  garbled.fault("GETDOMAINEFFECTIVESETTINGS",
                CgpFault::lines({"2OO data follow", "{PrivateSecureKey=\"c2VjcmV0LWtleQ==\";}"}));
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(garbled.config());
    // Only a failure is required here; its wording is covered elsewhere.
    EXPECT_NE(co_await failure_of(get_domain_effective_settings(s, "a.example")), "<no error>");
    co_await CliSession::quit(std::move(s));
  });
  EXPECT_TRUE(garbled.wait_idle(10s));
  EXPECT_TRUE(garbled.quit_received());
  // Releasing the guard ends logging here, so the file is complete before it is read.
  guard.release();
  std::string text = test::read_file(dir / "t.log");
  // Neither the password nor the USER and PASS lines appear anywhere, though the two sessions
  // logged in with them.
  EXPECT_EQ(text.find(pass), std::string::npos);
  EXPECT_EQ(text.find("USER"), std::string::npos);
  EXPECT_EQ(text.find("PASS"), std::string::npos);
  EXPECT_NE(text.find("cgp cli connected banner=200 hello there"), std::string::npos) << text;
  EXPECT_NE(text.find("cgp cli authenticated user=root"), std::string::npos) << text;
  // The trailing "\n" shows the 120-character command was logged with nothing added.
  EXPECT_NE(text.find("cgp send cmd=" + cmd120 + "\n"), std::string::npos) << text;
  // The first 120 characters of the 121-character command are followed by the ellipsis.
  EXPECT_NE(text.find("cgp send cmd=" + cmd121.substr(0, 120) + "\u2026\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cgp send cmd=LISTDOMAINS"), std::string::npos) << text;
  EXPECT_NE(text.find("cgp recv code=200 has_data=true"), std::string::npos) << text;
  EXPECT_NE(text.find("cgp recv code=200 has_data=false"), std::string::npos) << text;
  EXPECT_NE(text.find("cgp quit reply=200 CommuniGate Pro CLI session closed"), std::string::npos) << text;
  // The silent QUIT of the second session is logged as a time-out rather than an error.
  EXPECT_NE(text.find("QUIT recv timed out"), std::string::npos) << text;
  EXPECT_NE(
      text.find("QUIT recv failed error=CGP CLI session unusable: an earlier reply was not read to its end"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("c2VjcmV0LWtleQ=="), std::string::npos) << text;
  // The first and last "cgp quit reply=" are at the same place, so only one QUIT answer was logged
  // and the leftover key line of the garbled session was never logged as one.
  EXPECT_EQ(text.find("cgp quit reply=200 CommuniGate Pro CLI session closed"), text.rfind("cgp quit reply="))
      << text;
}

// The banner and the answer to QUIT reach the log cut.
TEST(CliSession, LoggedRepliesAreCut) {
  // A debug-level filter here; the check below skips the test if it did not take effect.
  test::TempDir dir;
  ::unsetenv("QUILLON_LOG");
  auto guard = logging::init_logging(dir.path().string(), "t.log", "quillon::cgp_cli=debug",
                                     std::chrono::system_clock::now());
  if (!logging::enabled(logging::Level::Debug, "quillon::cgp_cli")) GTEST_SKIP() << "debug filter not active";
  // A banner and a QUIT answer of about 1 MiB each, which must appear in the log only in cut form.
  const std::string banner = "200 " + std::string(1 << 20, 'h');
  const std::string bye = "200 " + std::string(1 << 20, 'q');
  FakeCgpServer fake;
  fake.set_banner(banner);
  fake.fault("QUIT", CgpFault::lines({bye}));
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(fake.config());
    co_await CliSession::quit(std::move(s));
  });
  guard.release();
  const std::string text = test::read_file(dir / "t.log");
  EXPECT_NE(text.find("cgp cli connected banner=" + cut_body_text(banner) + "\n"), std::string::npos);
  EXPECT_NE(text.find("cgp quit reply=" + cut_body_text(bye) + "\n"), std::string::npos);
  // The whole log stays under 20000 bytes, so neither long line was written out in full.
  EXPECT_LT(text.size(), 20000u);
}

// ---------------------------------------------------------------------------------------
// The fake as a program with a JSON fixture.

TEST(FakeCgpProgram, ServesItsFixtureOnThePortItPrints) {
  // Runs the fake as a separate program, configured by a JSON fixture written to a temporary
  // directory.
  test::TempDir dir;
  // The fixture sets the account, banner, server settings, two domains and one scripted error for
  // the settings read of "a.example".
  test::write_file(dir / "fixture.json", R"({
    "accounts": {"postmaster": "pw"},
    "banner": "200 standalone",
    "server_settings": {"DomainName": "\"mail.example\""},
    "domains": {"b.example": {"CertificateType": "Disabled"}, "a.example": {}},
    "faults": [{"verb": "GETDOMAINEFFECTIVESETTINGS", "arg": "a.example", "kind": "error",
                "code": 512, "text": "no such domain"}]
  })");
  // The program gets the fixture path and a log of received lines; the path comes from
  // FAKE_CGP_SERVER.
  test::ChildProcess child(
      {FAKE_CGP_SERVER, (dir / "fixture.json").string(), "--log", (dir / "lines.log").string()}, dir.path());
  // The first line the program writes to standard output is the port it listens on; waiting for
  // its newline ensures the number is complete before parsing.
  ASSERT_TRUE(test::wait_until([&] { return child.out().find('\n') != std::string::npos; }, 10s))
      << child.err();
  CgpConfig cgp;
  cgp.host = "127.0.0.1";
  // `stoi` reads the leading digits and stops at the newline.
  cgp.port = static_cast<uint16_t>(std::stoi(child.out()));
  cgp.admin_user = "postmaster";
  cgp.admin_pass = "pw";
  run([&]() -> Task<void> {
    auto s = co_await CliSession::connect(cgp);
    EXPECT_EQ(s.banner(), "200 standalone");
    // The expected order lists "b.example" before "a.example", as the domains stand in the
    // fixture.
    const std::vector<std::string> listed{"b.example", "a.example"};
    EXPECT_EQ(parse_array(expect_data(co_await s.command("LISTDOMAINS")), ParseLimit{100, "domain names"}),
              listed);
    EXPECT_EQ(unquote(parse_dict(expect_data(co_await s.command("GETSERVERSETTINGS")), kDictKeysLimit)
                          .at("DomainName")),
              "mail.example");
    // The fixture's fault answers 512 for "a.example"; `command` returns the reply instead of
    // throwing, so the code can be checked directly.
    EXPECT_EQ((co_await s.command("GETDOMAINEFFECTIVESETTINGS a.example")).code, 512);
    EXPECT_EQ((co_await get_domain_effective_settings(s, "b.example")).at("CertificateType"), "Disabled");
    co_await CliSession::quit(std::move(s));
  });
  // The received-lines log lists the commands in the order sent, LISTDOMAINS followed directly by
  // GETSERVERSETTINGS.
  EXPECT_NE(test::read_file(dir / "lines.log").find("LISTDOMAINS\nGETSERVERSETTINGS\n"), std::string::npos);
  // The test expects the program to exit with status 0 within 5 s once its standard input is
  // closed.
  child.close_stdin();
  EXPECT_EQ(child.wait(5s), 0);
}

}  // namespace
}  // namespace quillon
