#include "logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "test_support.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace quillon::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-05-04T08:15:02.123456Z
Clock::time_point at(int64_t micros_of_day = (8 * 3600 + 15 * 60 + 2) * 1'000'000LL + 123456) {
  constexpr int64_t kDay = 20577;  // days from 1970-01-01 to 2026-05-04
  return Clock::time_point(std::chrono::microseconds(kDay * 86400'000'000LL + micros_of_day));
}

std::string line_of(Clock::time_point when, Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields = {}) {
  std::string out;
  format_line(out, when, level, target, message, fields);
  return out;
}

struct Named {
  std::string to_string() const { return "named"; }
};

TEST(LogLine, GoldenLines) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> names = {"mail.example.com", "say \"hi\"\n"};
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  Case cases[] = {
      {line_of(at(), Level::Info, "quillon", "quillon starting",
               {plain("config", "quillon.toml"), plain("db", std::string("quillon.sqlite")),
                plain("cgp_host", "localhost"), plain("cgp_port", uint16_t{106})}),
       "2026-05-04T08:15:02.123456Z  INFO quillon: quillon starting config=quillon.toml db=quillon.sqlite "
       "cgp_host=localhost cgp_port=106\n"},
      {line_of(at(7), Level::Trace, "quillon::cgp_cli", "cgp send"),
       "2026-05-04T00:00:00.000007Z TRACE quillon::cgp_cli: cgp send\n"},
      {line_of(at(), Level::Debug, "quillon::renewal", "m"), "2026-05-04T08:15:02.123456Z DEBUG quillon::renewal: m\n"},
      {line_of(at(), Level::Warn, "quillon", "m"), "2026-05-04T08:15:02.123456Z  WARN quillon: m\n"},
      {line_of(at(86400'000'000LL - 1), Level::Error, "quillon", "web dashboard exited",
               {plain("error", Error("bind 127.0.0.1:1", "Address already in use (os error 98)"))}),
       "2026-05-04T23:59:59.999999Z ERROR quillon: web dashboard exited error=bind 127.0.0.1:1: Address already "
       "in use (os error 98)\n"},
      {line_of(Clock::time_point{}, Level::Info, "quillon", "plain forms",
               {plain("ok", true), plain("n", -5), plain("path", std::filesystem::path("logs/q.log")),
                plain("addr", Named{}), plain("text", "a \"b\"")}),
       "1970-01-01T00:00:00.000000Z  INFO quillon: plain forms ok=true n=-5 path=logs/q.log addr=named "
       "text=a \"b\"\n"},
      {line_of(at(), Level::Info, "quillon::discovery", "debug forms",
               {debug("names", names), debug("empty", std::vector<std::string>{}), debug("text", "tab\there"),
                debug("none", none), debug("some", some), debug("nums", std::vector<int>{1, 2}),
                debug("flag", false), debug("addrs", std::vector<Named>{{}, {}})}),
       "2026-05-04T08:15:02.123456Z  INFO quillon::discovery: debug forms names=[\"mail.example.com\", "
       "\"say \\\"hi\\\"\\n\"] empty=[] text=\"tab\\there\" none=None some=Some(\"x\") nums=[1, 2] flag=false "
       "addrs=[named, named]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

struct Forged {
  std::string to_string() const { return "x\nERROR y"; }
};

TEST(LogLine, PlainValuesEscapeControlCharactersAndKeepTheRest) {
  struct Case {
    Field field;
    std::string_view want;  // the value as written
  };
  const Case cases[] = {
      {plain("v", "a.example\r\n2026-05-04T08:15:02.123456Z ERROR quillon: forged"),
       "a.example\\r\\n2026-05-04T08:15:02.123456Z ERROR quillon: forged"},
      {plain("v", std::string("nul\0in\0name", 11)), "nul\\0in\\0name"},
      {plain("v", std::string_view("\x1b[31mred\x1b[0m")), "\\u{1b}[31mred\\u{1b}[0m"},
      {plain("v", "\x01\x08\x0b\x0c\x1f\x7f"), "\\u{1}\\u{8}\\u{b}\\u{c}\\u{1f}\\u{7f}"},
      {plain("v", "nel\xC2\x85 csi\xC2\x9b pad\xC2\x80"), "nel\\u{85} csi\\u{9b} pad\\u{80}"},
      // Everything else as it was: tab, quotes, backslashes, other characters, bad bytes.
      {plain("v", "tab\there \"q\" 'C:\\x\\n' \xC2\xA0\xE2\x80\xA8 \xFF\x85"),
       "tab\there \"q\" 'C:\\x\\n' \xC2\xA0\xE2\x80\xA8 \xFF\x85"},
      {plain("v", std::filesystem::path("C:\\ProgramData\\quillon\\logs")), "C:\\ProgramData\\quillon\\logs"},
      {plain("v", std::filesystem::path("logs/\nq.log")), "logs/\\nq.log"},
      {plain("v", Error("read banner", "peer said\r\nERROR forged")),
       "read banner: peer said\\r\\nERROR forged"},
      {plain("v", Forged{}), "x\\nERROR y"},
      {plain("v", '\n'), "\\n"},
      {plain("v", 'x'), "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(at(), Level::Info, "quillon", "m", {c.field}),
              "2026-05-04T08:15:02.123456Z  INFO quillon: m v=" + std::string(c.want) + "\n")
        << c.want;
  }
}

TEST(LogFilter, DecidesByLongestMatchingTarget) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool passes;
  };
  const Case cases[] = {
      {"info", Level::Info, "quillon", true},
      {"info", Level::Debug, "quillon::renewal", false},
      {"info", Level::Error, "anything", true},
      {"info,quillon::cgp_cli=trace", Level::Trace, "quillon::cgp_cli", true},
      {"info,quillon::cgp_cli=trace", Level::Debug, "quillon::renewal", false},
      {"info,quillon::cgp_cli=trace", Level::Info, "quillon::renewal", true},
      {"quillon::cgp_cli=trace,info", Level::Trace, "quillon::cgp_cli", true},  // order does not matter
      {"", Level::Error, "quillon", false},                                    // empty: nothing passes
      {",,", Level::Error, "quillon", false},
      {"off", Level::Error, "quillon", false},
      {"quillon=debug", Level::Debug, "quillon::web", true},
      {"quillon=debug", Level::Trace, "quillon::web", false},
      {"quillon=debug", Level::Error, "hyper", false},  // no directive matches: dropped
      {"warn,quillon::cgp=error", Level::Warn, "quillon::cgp_cli", false},  // a target is a prefix of text
      {"debug,quillon=warn,quillon::web=off", Level::Error, "quillon::web", false},
      {"debug,quillon=warn,quillon::web=off", Level::Info, "quillon::db", false},
      {"debug,quillon=warn,quillon::web=off", Level::Debug, "other", true},
      {"quillon=trace,quillon=warn", Level::Info, "quillon", false},  // the same target: the last one wins
      {"trace,error", Level::Warn, "quillon", false},
      {"quillon::web", Level::Trace, "quillon::web", true},  // a target alone: every level
      {"quillon::web", Level::Error, "quillon", false},
      {"INFO", Level::Info, "quillon", true},
      {"Debug", Level::Debug, "quillon", true},
      {"quillon=WARN", Level::Info, "quillon", false},
      {"3", Level::Info, "quillon", true},  // numbers: 0 off, 1 error ... 5 trace
      {"3", Level::Debug, "quillon", false},
      {"5", Level::Trace, "quillon", true},
      {"0", Level::Error, "quillon", false},
      {"1", Level::Error, "quillon", true},
      {" info , quillon::cgp_cli=trace ", Level::Trace, "quillon::cgp_cli", true},
  };
  for (const auto& c : cases) {
    std::string complaints;
    auto filter = parse_filter(c.filter, &complaints);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(complaints, "") << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
    // The cheap gate must never refuse what the full check lets pass.
    if (c.passes) {
      EXPECT_GE(static_cast<int>(c.level), filter->floor()) << c.filter;
    }
  }
}

TEST(LogFilter, GateNeedsNoLookupWithoutTargets) {
  auto plain_level = parse_filter("info", nullptr);
  EXPECT_EQ(plain_level->floor(), static_cast<int>(Level::Info));
  EXPECT_FALSE(plain_level->names_targets());
  auto targeted = parse_filter("info,quillon::cgp_cli=trace", nullptr);
  EXPECT_EQ(targeted->floor(), static_cast<int>(Level::Trace));
  EXPECT_TRUE(targeted->names_targets());
  EXPECT_EQ(parse_filter("", nullptr)->floor(), 5);
}

TEST(LogFilter, BadDirectivesAreReportedAndLeftOut) {
  struct Case {
    std::string piece;
    std::string reason;
  };
  const std::string bad_level =
      "invalid level; expected off, error, warn, info, debug, trace (any letter case) or 0 to 5";
  const Case cases[] = {
      {"infoo", bad_level},
      {"6", bad_level},
      {"quillon=loud", bad_level},
      {"quillon::web=", bad_level},
      {"hyper", bad_level},  // a bare word outside the program's targets is read as a level
      {"=info", "missing target before `=`"},
      {"a=b=c", "more than one `=`"},
      {"bad target=info", "invalid target; expected letters, digits, `_`, `-` and `::`"},
      {"quillon[span]=debug", "span and field conditions are not supported"},
      {"quillon{field=1}", "span and field conditions are not supported"},
  };
  for (const auto& c : cases) {
    std::string complaints;
    auto filter = parse_filter(c.piece + ",warn", &complaints);
    ASSERT_TRUE(filter);
    EXPECT_EQ(complaints, "ignoring `" + c.piece + "`: " + c.reason + "\n");
    EXPECT_TRUE(filter->enabled(Level::Warn, "quillon")) << c.piece;
    EXPECT_FALSE(filter->enabled(Level::Info, "quillon")) << c.piece;
    EXPECT_FALSE(parse_filter(c.piece, nullptr)) << c.piece;
  }
}

TEST(LogFilter, EnvironmentWinsOnlyWhenEveryPieceParses) {
  struct Case {
    const char* env;
    std::string level;
    std::string complaints;
    Level probe;
    std::string target;
    bool passes;
  };
  const Case cases[] = {
      {"quillon=debug", "infoo", "", Level::Debug, "quillon::renewal", true},  // log.level not consulted
      {"quillon=debug", "trace", "", Level::Debug, "other", false},
      {"quillon=debug,infoo", "warn", "", Level::Warn, "quillon", true},  // one bad piece: ignored silently
      {"quillon=debug,infoo", "warn", "", Level::Debug, "quillon", false},
      {"", "trace", "", Level::Error, "quillon", false},  // set but empty: nothing passes
      {",", "trace", "", Level::Error, "quillon", false},
      {"\xff", "warn", "", Level::Warn, "quillon", true},  // not UTF-8: ignored
      {nullptr, "infoo,warn", "ignoring `infoo`: invalid level; expected off, error, warn, info, debug, trace (any "
                              "letter case) or 0 to 5\n",
       Level::Warn, "quillon", true},
      {nullptr, "infoo", "ignoring `infoo`: invalid level; expected off, error, warn, info, debug, trace (any "
                         "letter case) or 0 to 5\n",
       Level::Error, "quillon", false},  // nothing left: no default is added
      {nullptr, "", "", Level::Error, "quillon", false},
  };
  for (const auto& c : cases) {
    std::string complaints;
    auto filter = select_filter(c.env, c.level, complaints);
    EXPECT_EQ(complaints, c.complaints) << (c.env ? c.env : "(unset)") << " / " << c.level;
    EXPECT_EQ(filter.enabled(c.probe, c.target), c.passes) << (c.env ? c.env : "(unset)") << " / " << c.level;
  }
}

// ---- The writer ----

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(LogWriter, ReleaseAfterBurstWritesEveryQueuedLine) {
  test::TempDir dir;
  auto path = dir / "burst.log";
  test::write_file(path, "an earlier line\n");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto writer = LogWriter::start(fd);
  constexpr int kLines = 100'000;
  int accepted = 0;
  for (int i = 0; i < kLines; ++i) accepted += writer->push(fmt::format("line {}\n", i));
  ASSERT_EQ(accepted, kLines);
  // Every line is to be written, however slow a loaded machine's disk: the limit is ample.
  EXPECT_TRUE(writer->stop(100ms, 30s));
  EXPECT_FALSE(writer->push("after the stop\n"));

  auto lines = split_lines(test::read_file(path));
  ASSERT_EQ(lines.size(), kLines + 1u);
  EXPECT_EQ(lines[0], "an earlier line");
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i + 1], fmt::format("line {}", i));
  EXPECT_EQ(writer->dropped(), 0u);
}

#ifndef _WIN32
// A writer whose file is a pipe nobody reads is stuck as on a hung disk.
struct StuckWriter {
  int read_fd = -1;
  // A second write end, to see whether the pipe has room. The pipe's end comes only once
  // every write end is closed, so it goes before anyone reads to the end.
  int probe_fd = -1;
  std::shared_ptr<LogWriter> writer;

  StuckWriter() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd = fds[0];
    probe_fd = ::dup(fds[1]);
    writer = LogWriter::start(fds[1]);
  }
  ~StuckWriter() {
    close_probe();
    ::close(read_fd);
  }
  void close_probe() {
    if (probe_fd >= 0) ::close(std::exchange(probe_fd, -1));
  }

  // True once the pipe has no room left: the writer is then blocked in a write and takes
  // no more lines off the queue.
  bool pipe_full() const {
    pollfd p{probe_fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Pushes numbered lines until the queue stays full: the writer may take one more batch
  // before the pipe blocks it (however late a loaded machine lets it run), so a drop counts
  // only when a retry once the pipe is full drops too. Returns how many were taken.
  int fill() {
    int taken = 0;
    while (taken < 10'000'000) {
      if (writer->push(fmt::format("line {}\n", taken))) {
        ++taken;
        continue;
      }
      test::wait_until([&] { return pipe_full(); }, std::chrono::seconds(30));
      if (!writer->push(fmt::format("line {}\n", taken))) break;
      ++taken;
    }
    close_probe();
    return taken < 10'000'000 ? taken : -1;
  }

  // Reads the pipe on a thread of its own until `lines` lines or the end arrive.
  std::thread drain(std::string& into, size_t lines) {
    close_probe();
    return std::thread([this, &into, lines] {
      char buf[65536];
      size_t seen = 0;
      while (seen < lines) {
        auto n = ::read(read_fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
        seen += static_cast<size_t>(std::count(buf, buf + n, '\n'));
      }
    });
  }
};

void expect_numbered_lines(const std::string& text, int count) {
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i], fmt::format("line {}", i));
}

TEST(LogWriter, FullQueueDropsWithoutBlockingAndKeepsWhatItTook) {
  StuckWriter stuck;
  int taken = stuck.fill();
  // Besides the full queue, the stuck writer holds what it took before the pipe filled.
  ASSERT_GE(taken, static_cast<int>(kQueueCapacity));
  EXPECT_LE(taken, 2 * static_cast<int>(kQueueCapacity) + 20'000);
  const auto dropped_while_filling = stuck.writer->dropped();
  EXPECT_GE(dropped_while_filling, 1u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(stuck.writer->push("more\n"));
  EXPECT_EQ(stuck.writer->dropped(), dropped_while_filling + 10);

  std::string out;
  auto reader = stuck.drain(out, std::numeric_limits<size_t>::max());
  // The queue makes room for the stop only as fast as the reader drains the pipe, which a
  // loaded machine may schedule late: the limits here guard against a hang, nothing more.
  EXPECT_TRUE(stuck.writer->stop(std::chrono::seconds(30), std::chrono::seconds(60)));
  reader.join();  // the writer closed the pipe
  expect_numbered_lines(out, taken);
}

TEST(LogWriter, StopGivesUpWhenTheStuckWriterLeavesNoRoom) {
  StuckWriter stuck;
  int taken = stuck.fill();
  ASSERT_GT(taken, 0);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(stuck.writer->stop(100ms, 1s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Once the disk moves again the writer still writes what it had and ends.
  std::string out;
  stuck.drain(out, std::numeric_limits<size_t>::max()).join();
  expect_numbered_lines(out, taken);
}

TEST(LogWriter, StopReturnsAfterItsLimitWhenTheWriterCannotFinish) {
  StuckWriter stuck;
  ASSERT_TRUE(stuck.writer->push("line 0\n"));
  // Room for the stop, but the writer never gets to it while the pipe is full.
  std::string fill(1 << 20, 'x');
  fill += '\n';
  ASSERT_TRUE(stuck.writer->push(fill));
  EXPECT_FALSE(stuck.writer->stop(100ms, 200ms));
  std::string out;
  stuck.drain(out, std::numeric_limits<size_t>::max()).join();
  EXPECT_EQ(out, "line 0\n" + fill);
}

// What a process that must keep every line waits on after a release that gave up.
TEST(LogWriter, WaitClosedOutlastsAStopThatGaveUp) {
  StuckWriter stuck;
  ASSERT_TRUE(stuck.writer->push("line 0\n"));
  std::string fill(1 << 20, 'x');
  fill += '\n';
  ASSERT_TRUE(stuck.writer->push(fill));
  EXPECT_FALSE(stuck.writer->wait_closed(30s)) << "no stop yet: nothing to wait for";
  EXPECT_FALSE(stuck.writer->stop(100ms, 200ms));
  EXPECT_FALSE(stuck.writer->wait_closed(100ms)) << "the pipe is still full";

  std::string out;
  auto reader = stuck.drain(out, std::numeric_limits<size_t>::max());
  EXPECT_TRUE(stuck.writer->wait_closed(30s));
  reader.join();
  EXPECT_EQ(out, "line 0\n" + fill);
  EXPECT_TRUE(stuck.writer->wait_closed(0ms)) << "closed stays closed";
}

// A TCP socket that lingers on close while its peer reads nothing stands for a file whose
// close hangs (a network file system gone away): the release must not wait on it.
TEST(LogWriter, StopDoesNotWaitForAHangingClose) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int small = 4096;  // the peer takes little, so most of what is written stays unsent
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  int big = 1 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  linger lg{1, 30};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);

  auto writer = LogWriter::start(client);
  std::string line(1023, 'x');
  line += '\n';
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(writer->push(line));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(writer->stop(100ms, 1s));  // every line is handed to the socket
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Closing the unread peer resets the connection, which ends the lingering close.
  ::close(peer);
  ::close(listener);
}
#endif

// ---- The process-wide facility; each case runs in a child process of its own ----

struct LogSection {
  std::string dir, file, level;
};

LogSection log_config(const std::filesystem::path& dir, std::string file, std::string level) {
  return {dir.string(), std::move(file), std::move(level)};
}

LogGuard init_logging(const LogSection& log, Clock::time_point start) {
  return logging::init_logging(log.dir, log.file, log.level, start);
}

void set_env(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(InitLogging, WritesPassingEventsToTheFileAfterEarlierLines) {
  test::TempDir dir;
  test::write_file(dir / "quillon.log", "from an earlier run\n");
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", nullptr);
        set_env("NO_COLOR", "");
        auto guard = init_logging(log_config(dir.path(), "quillon.log", "info,quillon::cgp_cli=trace"), Clock::now());
        LOG_INFO("quillon", "quillon starting", plain("config", "quillon.toml"), plain("cgp_port", 106));
        LOG_TRACE("quillon::cgp_cli", "cgp send", plain("command", "LISTDOMAINS"));
        LOG_DEBUG("quillon::renewal", "filtered out");
        LOG_WARN("quillon::renewal", "names", debug("names", std::vector<std::string>{"a", "b"}));
        try {
          init_logging(log_config(dir.path(), "other.log", "info"), Clock::now());
          std::fputs("second set-up succeeded\n", stderr);
        } catch (const Error& e) {
          std::fprintf(stderr, "%s\n", e.render().c_str());
        }
        guard.release();
        LOG_ERROR("quillon", "after the release");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^failed to install the logging facility: a global default trace dispatcher has already been set\n$");

  auto lines = split_lines(test::read_file(dir / "quillon.log"));
  ASSERT_EQ(lines.size(), 4u) << test::read_file(dir / "quillon.log");
  EXPECT_EQ(lines[0], "from an earlier run");
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  EXPECT_THAT(lines[1], testing::MatchesRegex(stamp + "  INFO quillon: quillon starting config=quillon\\.toml "
                                                      "cgp_port=106"));
  EXPECT_THAT(lines[2], testing::MatchesRegex(stamp + " TRACE quillon::cgp_cli: cgp send command=LISTDOMAINS"));
  EXPECT_THAT(lines[3], testing::MatchesRegex(stamp + "  WARN quillon::renewal: names names=\\[\"a\", \"b\"\\]"));
  EXPECT_EQ(test::read_file(dir / "quillon.log").find('\x1b'), std::string::npos);
}

TEST(InitLogging, BadLevelDirectiveIsReportedOnStandardError) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", nullptr);
        auto guard = init_logging(log_config(dir.path(), "quillon.log", "infoo"), Clock::now());
        LOG_ERROR("quillon", "nothing passes");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^ignoring `infoo`: invalid level; expected off, error, warn, info, debug, trace \\(any letter case\\) or 0 "
      "to 5\n$");
  EXPECT_TRUE(std::filesystem::exists(dir / "quillon.log"));
  EXPECT_EQ(test::read_file(dir / "quillon.log"), "");
}

TEST(InitLogging, BadEnvironmentFilterIsIgnoredSilently) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", "quillon=trace,nonsense=");
        auto guard = init_logging(log_config(dir.path(), "quillon.log", "warn"), Clock::now());
        LOG_INFO("quillon", "below warn");
        LOG_WARN("quillon", "at warn");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  auto lines = split_lines(test::read_file(dir / "quillon.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith(" WARN quillon: at warn"));
}

TEST(InitLogging, EmptyEnvironmentFilterLetsNothingPass) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", "");
        auto guard = init_logging(log_config(dir.path(), "quillon.log", "trace"), Clock::now());
        LOG_ERROR("quillon", "nothing passes");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(test::read_file(dir / "quillon.log"), "");
}

TEST(InitLogging, EmptyFileNameIsTheUtcDateOfTheStart) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", nullptr);
        auto guard = init_logging(log_config(dir.path(), "", "info"), at(86400'000'000LL - 1));
        LOG_INFO("quillon", "dated");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_THAT(test::read_file(dir / "2026-05-04"), testing::EndsWith("  INFO quillon: dated\n"));
}

TEST(InitLogging, CreatesTheSubdirectoryOfTheFileName) {
  test::TempDir dir;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", nullptr);
        auto guard = init_logging(log_config(dir.path(), "logs/deeper/quillon.log", "info"), Clock::now());
        LOG_INFO("quillon", "nested");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_THAT(test::read_file(dir / "logs/deeper/quillon.log"), testing::EndsWith("  INFO quillon: nested\n"));
}

TEST(InitLogging, AbsoluteFileNameIgnoresTheDirectory) {
  test::TempDir dir, elsewhere;
  EXPECT_EXIT(
      {
        set_env("QUILLON_LOG", nullptr);
        auto guard = init_logging(log_config(dir.path(), (elsewhere / "q.log").string(), "info"), Clock::now());
        LOG_INFO("quillon", "absolute");
        guard.release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_THAT(test::read_file(elsewhere / "q.log"), testing::EndsWith("  INFO quillon: absolute\n"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(InitLogging, FileThatCannotBeCreatedFailsWithTheStep) {
  test::TempDir dir;
  test::write_file(dir / "plain-file", "");
  std::filesystem::create_directory(dir / "2026-05-04");
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      // the parent path is a file, so no directory can be made there
      {"plain-file/sub/quillon.log", "failed to create log directory: .*\\(os error [0-9]+\\)"},
      // the dated name is a directory, so no file can be opened there
      {"", "failed to create log file: .*\\(os error [0-9]+\\)"},
  };
  // Failing before the facility is installed leaves nothing behind, so no child process is needed.
  for (const auto& c : cases) {
    try {
      init_logging(log_config(dir.path(), c.file, "info"), at());
      ADD_FAILURE() << c.file << ": set-up succeeded";
    } catch (const Error& e) {
      EXPECT_THAT(e.render(), testing::MatchesRegex(c.error)) << c.file;
    }
  }
}

}  // namespace
}  // namespace quillon::logging
