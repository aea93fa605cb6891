/*
 * Tests the helper protocol, first in process and then through the built binary. The pure pieces
 * come first: CLI string quoting, LineFramer's turning of pushed bytes into line, too-long and
 * invalid events, interpret_line's split into sequence, verb and rest, result_reply, and the
 * summary texts. The Commands fixture runs handle_request on a Runtime over a real store file, a
 * FakeCgpServer, a refusing port and a map that the resolver answers from, and checks replies,
 * stored rows, log rows and the commands the fake received. Daemon starts the real binary on pipes
 * with a written config and optional seeded rows, and the HelperLoop tests check reply bytes,
 * reply order and how the loop ends.
 */
#include "helper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "cert_factory.hpp"
#include "db.hpp"
#include "discovery.hpp"
#include "event_log.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/pebble.hpp"
#include "fakes/smtp_sink.hpp"
#include "path_text.hpp"
#include "renewal.hpp"
#include "test_support.hpp"
#include "turns.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using helper::LineFramer;
using test::CgpFault;
using test::FakeCgpServer;

// Used only for literals the tests write out, where the parse is expected to succeed.
IpAddr ip(std::string_view text) { return parse_ip(text).value(); }

}  // namespace

// Lets gtest show a RequestResult in a failed comparison as "data" or "error" plus its quoted
// text. It sits in quillon, outside the anonymous namespace, so argument-dependent lookup finds it
// next to RequestResult.
void PrintTo(const RequestResult& r, std::ostream* os) {
  *os << (r.ok ? "data " : "error ") << quote(r.text);
}

namespace {

// ---------------------------------------------------------------------------------------
// The quoted form.

TEST(QuoteCgpString, EscapesQuotesBackslashesAndLineBreaksOnly) {
  struct Case {
    std::string_view text, quoted;
  };
  // Only quote, backslash, CR and LF are escaped. Tab, byte 0x01, a multi-byte UTF-8 sequence, ';'
  // and '=' pass unchanged. The third case shows that text shaped like a second reply line stays
  // inside one quoted string.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"\\", R"("a\"\\")"},
      {"a\r\n7 RESP {data=\"x\";}", R"("a\r\n7 RESP {data=\"x\";}")"},
      {"tab\there \x01 \xC3\xBC;=", "\"tab\there \x01 \xC3\xBC;=\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_cgp_string(c.text), c.quoted) << c.text;
}

// ---------------------------------------------------------------------------------------
// Framing: received bytes to lines.

// Every event the framer gives for `input` fed in pieces of `piece` bytes, then the end.
std::vector<std::string> frame_all(std::string_view input, std::size_t piece) {
  LineFramer framer;
  std::vector<std::string> events;
  // Pulls events until next() gives none and turns each into a tag plus text, so cases compare as
  // plain strings. Anything that is neither a Line nor a TooLong is counted as the invalid-UTF-8
  // event.
  auto drain = [&] {
    while (auto event = framer.next()) {
      if (auto* line = std::get_if<LineFramer::Line>(&*event))
        events.push_back("line:" + line->text);
      else if (auto* long_line = std::get_if<LineFramer::TooLong>(&*event))
        events.push_back("too long:" + long_line->excerpt);
      else
        events.push_back("invalid");
    }
  };
  // Pieces as small as one byte split a CR LF or a multi-byte character across pushes; the events
  // must not change.
  for (std::size_t i = 0; i < input.size(); i += piece) {
    framer.push(input.substr(i, piece));
    drain();
  }
  // finish() marks the end of input so a last line without LF is given out. After the final drain
  // the framer must report done().
  framer.finish();
  drain();
  EXPECT_TRUE(framer.done());
  return events;
}

TEST(LineFramer, LinesEndAtLfWithOneCrDroppedAndTheLastNeedsNone) {
  // Traced: "b\n\r\n" gives b and then an empty line, because the CR right before an LF is
  // dropped. "c\r\r\n" keeps one CR, since only the CR next to the LF goes. "last" has no LF and
  // still comes out after finish().
  const std::string input = "a\r\nb\n\r\nc\r\r\n\xC3\xA4 x\nlast";
  const std::vector<std::string> expected = {
      "line:a", "line:b", "line:", "line:c\r", "line:\xC3\xA4 x", "line:last"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, input.size()})
    EXPECT_EQ(frame_all(input, piece), expected) << piece;
  EXPECT_EQ(frame_all("", 1), std::vector<std::string>{});
  EXPECT_EQ(frame_all("one\n", 4), std::vector<std::string>{"line:one"});
}

TEST(LineFramer, ALineOverOneMebibyteIsSkippedUpToItsLf) {
  const std::string limit(helper::kMaxLine, 'x');
  // A line of exactly kMaxLine bytes is still a line. A longer one is shown by its first 120 bytes
  // followed by the three bytes E2 80 A6.
  const std::string excerpt = std::string(120, 'x') + "\xE2\x80\xA6";
  struct Case {
    std::string name, input;
    std::vector<std::string> events;
  };
  // In the last case the leading invalid byte \xFF shows in the excerpt as the three bytes EF BF
  // BD, followed by 119 x's. The line after it, which is \xFF alone, is reported as invalid rather
  // than too long.
  const std::vector<Case> cases = {
      {"at the limit, LF", limit + "\nnext\n", {"line:" + limit, "line:next"}},
      {"at the limit, CR LF", limit + "\r\nnext\n", {"line:" + limit, "line:next"}},
      {"one byte over", limit + "y\nnext\n", {"too long:" + excerpt, "line:next"}},
      {"far over", limit + limit + "\r\nnext\r\n", {"too long:" + excerpt, "line:next"}},
      {"over at the end of input", limit + limit, {"too long:" + excerpt}},
      {"over and invalid",
       "\xFF" + limit + "\n\xFF\n",
       {"too long:\xEF\xBF\xBD" + std::string(119, 'x') + "\xE2\x80\xA6", "invalid"}},
  };
  // Each case is fed both in kReadChunk pieces and in much larger pushes, so the events cannot
  // depend on where a push ends.
  for (const auto& c : cases) {
    EXPECT_EQ(frame_all(c.input, helper::kReadChunk), c.events) << c.name;
    EXPECT_EQ(frame_all(c.input, 1000003), c.events) << c.name;
  }
}

// Once the buffered line passes kMaxLine the framer gives nothing until the LF arrives. It then
// reports TooLong once, and the bytes after that LF, in the same push and in the next one, are
// still framed as lines.
TEST(LineFramer, BytesPushedBehindTheEndOfASkippedLineAreKept) {
  LineFramer framer;
  framer.push(std::string(helper::kMaxLine + 2, 'x'));
  EXPECT_FALSE(framer.next());
  framer.push("x\nfirst\n");
  framer.push("second\n");
  EXPECT_TRUE(std::holds_alternative<LineFramer::TooLong>(framer.next().value()));
  EXPECT_EQ(std::get<LineFramer::Line>(framer.next().value()).text, "first");
  EXPECT_EQ(std::get<LineFramer::Line>(framer.next().value()).text, "second");
  EXPECT_FALSE(framer.next());
}

TEST(LineFramer, ALineThatIsNotUtf8IsReportedAsSuch) {
  // "\xC3(" is a lead byte followed by a byte that cannot continue it. Only that line is invalid,
  // and the lines on either side still come out. The three-byte input on the next line has a
  // lead/continuation shape that strict UTF-8 still rejects.
  EXPECT_EQ(frame_all("1 INTF\n\xC3(\n2 INTF\n", 5),
            (std::vector<std::string>{"line:1 INTF", "invalid", "line:2 INTF"}));
  EXPECT_EQ(frame_all("\xED\xA0\x80", 1), std::vector<std::string>{"invalid"});
}

// ---------------------------------------------------------------------------------------
// Frames and verbs.

std::string describe(const helper::Step& step) {
  // Renders each Step alternative as one string so the cases compare text. The final std::get
  // throws bad_variant_access if step holds an alternative not tested above.
  if (std::holds_alternative<helper::Blank>(step)) return "blank";
  if (std::holds_alternative<helper::Quit>(step)) return "quit";
  if (auto* e = std::get_if<helper::FrameError>(&step)) return "frame error: " + e->error;
  if (auto* r = std::get_if<helper::Reply>(&step)) return "reply: " + r->line;
  const auto& q = std::get<helper::Request>(step);
  return "request: [" + q.seq + "] [" + q.rest + "]";
}

TEST(InterpretLine, SplitsSeqVerbAndRestAtSpacesAndUpperCasesTheVerb) {
  struct Case {
    std::string_view line, step;
  };
  // Sequence and verb are split at single spaces: in "42  REQ" the verb after the first space is
  // empty. A tab stays inside the sequence or the verb. The verb is upper-cased by full Unicode
  // rules, so one input letter can become two ("SS"). The INTF reply echoes the sequence byte for
  // byte ("-007"). QUIT ignores what follows it, and the rest of a REQ loses only its leading
  // spaces.
  const Case cases[] = {
      {"", "blank"},
      {"42", "frame error: missing verb"},
      {"42  REQ", "frame error: missing verb"},
      {"1 INTF", "reply: 1 INTF 1"},
      {"1 intf anything", "reply: 1 INTF 1"},
      {"1 \xC4\xB1ntf", "reply: 1 INTF 1"},  // dotless i upper-cases to I
      {"5 \xC3\x9F", "reply: 5 RESP {error=\"unknown verb: SS\";}"},
      {"7 FOO x", "reply: 7 RESP {error=\"unknown verb: FOO\";}"},
      {"7 foo x", "reply: 7 RESP {error=\"unknown verb: FOO\";}"},
      {"7 in\ttf", "reply: 7 RESP {error=\"unknown verb: IN\tTF\";}"},
      {"a\tb INTF", "reply: a\tb INTF 1"},
      {"-007 INTF", "reply: -007 INTF 1"},
      {"3 QUIT", "quit"},
      {"3 quit later words", "quit"},
      {"9 REQ", "request: [9] []"},
      {"9 ReQ ", "request: [9] []"},
      {"1 REQ    {command=status;domain=D;}", "request: [1] [{command=status;domain=D;}]"},
      {"1 REQ {a=b c;} \t{x}", "request: [1] [{a=b c;} \t{x}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(helper::interpret_line(c.line)), c.step) << c.line;
}

TEST(ResultReply, QuotesTheTextIntoADataOrErrorMember) {
  struct Case {
    std::string seq;
    RequestResult result;
    std::string line;
  };
  const Case cases[] = {
      {"A7", RequestResult::data("()"), "A7 RESP {data=\"()\";}"},
      {"x", RequestResult::error("a\"b"), R"(x RESP {error="a\"b";})"},
      {"1", RequestResult::data(""), R"(1 RESP {data="";})"},
      // Escapes at both ends and side by side, and a text longer than any short-string buffer.
      {"2", RequestResult::data("\"\\\r\n" + std::string(100, 'x') + "\n\r\\\""),
       R"(2 RESP {data="\"\\\r\n)" + std::string(100, 'x') + R"(\n\r\\\"";})"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::result_reply(c.seq, c.result), c.line) << c.line;
}

// ---------------------------------------------------------------------------------------
// The texts shared with the dashboard.

TEST(RenewSummary, ListsTheNamesAndTheDroppedOnesOnlyWhenThereAreAny) {
  // Names are joined with commas. The dropped= part appears only when dropped is non-empty, and it
  // lists the names without their reasons.
  RenewOutcome outcome{"ab12", {"a.example", "www.a.example"}, {}};
  EXPECT_EQ(renew_summary(outcome), "fp=ab12 sans=a.example,www.a.example");
  outcome.dropped = {{"x.a.example", "dns problem"}, {"y.a.example", "timeout"}};
  EXPECT_EQ(renew_summary(outcome), "fp=ab12 sans=a.example,www.a.example dropped=x.a.example,y.a.example");
}

TEST(DiscoverySummaryText, CountsIneligibleOutcomesDroppedNamesAndErrors) {
  DiscoverySummary summary;
  summary.total = 4;
  summary.active = 1;
  summary.mismatched = 2;
  summary.no_cert = 1;
  summary.errors = {{"e.example", "boom"}};
  DroppedName dropped{"x", IneligibleReason::NoDns, {}};
  // ineligible=2 counts b and c, the outcomes whose last member is false. sans_dropped=3 adds up
  // the dropped lists, 2+1+0. total, active, mismatched and no_cert are copied from the fields,
  // and errors is the size of the errors list.
  summary.outcomes = {
      {"a", {"a"}, {dropped, dropped}, true}, {"b", {}, {dropped}, false}, {"c", {}, {}, false}};
  EXPECT_EQ(discovery_summary_text(summary),
            "total=4 active=1 mismatched=2 no_cert=1 ineligible=2 sans_dropped=3 errors=1");
  EXPECT_EQ(discovery_summary_text({}),
            "total=0 active=0 mismatched=0 no_cert=0 ineligible=0 sans_dropped=0 errors=0");
}

// ---------------------------------------------------------------------------------------
// Commands, in process: handle_request over a real store and the fake CLI server.

std::string cert_pem(std::vector<std::string> dns_names) {
  // dns_names must not be empty: front() supplies the common name.
  test::CertRequest request;
  request.common_name = dns_names.front();
  request.dns_names = std::move(dns_names);
  return test::make_cert_pem(request);
}

DomainRecord row(std::string domain, DomainStatus status) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = status;
  // Fixed creation and update times let a stored row be compared by value.
  r.created_at = r.updated_at = parse_timestamp("2026-01-01 00:00:00");
  return r;
}

using LogRow = std::tuple<std::string, std::string, std::optional<std::string>>;  // domain, action, detail

// Members are built in declaration order, so dir and fake exist before the constructor body uses
// them. Destruction runs in reverse, so state and its store go before the temporary directory.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    Config config;
    config.cgp = fake.config();
    // smtp has its own pointer next to config; update_config rebuilds both so they stay in step.
    state.smtp = std::make_shared<const SmtpConfig>(config.smtp);
    state.config = std::make_shared<const Config>(config);
    state.db = std::make_shared<Store>(open_store((dir / "q.sqlite").string()));
    state.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
    state.probes = std::make_shared<ProbeResults>();
  }

  // The cgp section aimed at a port that refuses connections.
  void cli_down() {
    // Config sits behind a pointer to const, so any change is made on a copy that replaces the
    // pointer. Only requests started afterwards see it.
    Config config = *state.config;
    config.cgp.port = refusing.port();
    state.config = std::make_shared<const Config>(config);
  }

  template <class F>
  void update_config(F f) {
    Config config = *state.config;
    f(config);
    state.config = std::make_shared<const Config>(config);
    state.smtp = std::make_shared<const SmtpConfig>(config.smtp);
  }

  RequestResult run(std::string args) {
    // Answers only from the addresses map; a host that is not in it gets an empty list, not an
    // error.
    NameResolver resolver = [this](std::string_view host) -> Task<std::vector<IpAddr>> {
      auto it = addresses.find(std::string(host));
      co_return it == addresses.end() ? std::vector<IpAddr>{} : it->second;
    };
    // block_on runs the request coroutine to completion and returns its result.
    return runtime.block_on(handle_request(state, std::move(args), resolver));
  }

  template <class F>
  auto with_store(F f) {
    // The store lock is awaited, so the work runs inside a coroutine that takes the lock, applies
    // f to the connection and returns f's result. f must return a value, which is why seed returns
    // 0.
    return runtime.block_on([&]() -> Task<decltype(f(std::declval<db::Connection&>()))> {
      auto store = co_await state.db->lock();
      co_return f(store.conn());
    }());
  }
  void seed(const DomainRecord& r) {
    with_store([&](db::Connection& c) {
      upsert_domain(c, r);
      return 0;
    });
  }
  std::optional<DomainRecord> stored(const std::string& domain) {
    return with_store([&](db::Connection& c) { return get_domain(c, domain); });
  }
  // Oldest first.
  std::vector<LogRow> log_rows() {
    auto entries = with_store([](db::Connection& c) { return query_recent_log(c, 1000); });
    std::vector<LogRow> rows;
    // The entries (at most 1000) are walked from the back to give oldest first. A missing domain
    // or action shows as an empty string, while detail keeps its optional.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      rows.emplace_back(it->domain.value_or(""), it->action.value_or(""), it->detail);
    return rows;
  }
  // The commands the fake received after the login.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    // Leaves out the login lines so tests compare only what each command sent.
    for (auto& line : fake.received())
      if (!line.starts_with("USER ") && !line.starts_with("PASS ")) out.push_back(line);
    return out;
  }

  test::TempDir dir;
  FakeCgpServer fake;
  test::RefusingPort refusing;
  Runtime runtime;
  AppState state;
  std::map<std::string, std::vector<IpAddr>> addresses;
};

TEST_F(Commands, ArgumentChecksComeFirstAndInOrder) {
  // Past the limit of any dictionary's keys, and under the helper's line limit.
  std::string many_keys = "{command=listManaged;";
  for (int i = 0; i < 65'536; ++i) many_keys += fmt::format("k{}=1;", i);
  many_keys += "}";
  ASSERT_LT(many_keys.size(), helper::kMaxLine);
  struct Case {
    std::string args;
    RequestResult result;
  };
  // Checks apply in this order. The dict must parse. A command key must exist, and key names are
  // case-sensitive. The command must be known, and values are case-sensitive too. domain must be
  // present where needed, and then it is looked up. Extra keys are ignored, and listManaged
  // ignores domain. No case connects to the server or writes a log row.
  const Case cases[] = {
      {"", RequestResult::error("malformed args: parse dict")},
      {many_keys, RequestResult::error("malformed args: parse dict")},
      {"command=status", RequestResult::error("malformed args: parse dict")},
      {"{command=status", RequestResult::error("malformed args: parse dict")},
      {"{}", RequestResult::error("missing command field")},
      {"{domain=d.example;}", RequestResult::error("missing command field")},
      {"{Command=status;domain=d.example;}", RequestResult::error("missing command field")},
      {"{command=Status;domain=d.example;}", RequestResult::error("unknown command: Status")},
      {"{command=\"no such\";}", RequestResult::error("unknown command: no such")},
      {"{command=status;}", RequestResult::error("status requires domain= arg")},
      {"{command=renewNow;Domain=d.example;}", RequestResult::error("renewNow requires domain= arg")},
      {"{command=disableCert;}", RequestResult::error("disableCert requires domain= arg")},
      {"{command=domainCreated;}", RequestResult::error("domainCreated requires domain= arg")},
      {"{command=domainDeleted;}", RequestResult::error("domainDeleted requires domain= arg")},
      {"{command=status;domain=d.example;}", RequestResult::error("unknown domain: d.example")},
      {"{command=\"status\";domain=\"d.example\";extra=1;}",
       RequestResult::error("unknown domain: d.example")},
      {"{command=listManaged;domain=ignored;}", RequestResult::data("()")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.result) << c.args;
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(Commands, StatusAndListManagedShowTheRowsAsStored) {
  DomainRecord a = row("a.example", DomainStatus::Active);
  a.not_after = parse_timestamp("2027-03-04 05:06:07");
  a.fingerprint = "ff00";
  a.attempt_count = 2;
  a.last_error = "x;y=z";
  seed(a);
  seed(row("b.example", DomainStatus::Disabled));
  DomainRecord c = row("C.example", DomainStatus::NoDns);
  c.not_after = parse_timestamp("9999-12-31 23:59:59");
  seed(c);
  seed(row("d.example", DomainStatus::Pending));

  // The fields are joined with ';' and values are not escaped, so last_error "x;y=z" appears
  // verbatim. Timestamps are written with T and +00:00, and unset values are empty.
  EXPECT_EQ(run("{command=status;domain=a.example;}"),
            RequestResult::data("domain=a.example;status=active;not_after=2027-03-04T05:06:07+00:00;"
                                "fingerprint=ff00;attempt_count=2;last_error=x;y=z;"));
  EXPECT_EQ(run("{command=status;domain=d.example;}"),
            RequestResult::data(
                "domain=d.example;status=pending;not_after=;fingerprint=;attempt_count=0;last_error=;"));
  // The lookup is case-sensitive.
  EXPECT_EQ(run("{command=status;domain=A.example;}"), RequestResult::error("unknown domain: A.example"));
  // The disabled row is left out. Rows come in byte order of the name, so "C.example" comes before
  // "a.example". Every value is quoted, including an empty not_after.
  EXPECT_EQ(run("{command=listManaged;}"),
            RequestResult::data(
                "({domain=\"C.example\";status=\"no_dns\";not_after=\"9999-12-31T23:59:59+00:00\";},"
                "{domain=\"a.example\";status=\"active\";not_after=\"2027-03-04T05:06:07+00:00\";},"
                "{domain=\"d.example\";status=\"pending\";not_after=\"\";})"));
}

TEST_F(Commands, ARowWithAnUnknownStatusFailsStatusAndListManaged) {
  seed(row("bad.example", DomainStatus::Active));
  with_store([](db::Connection& c) {
    c.execute_batch("UPDATE domains SET status = 'retired' WHERE domain = 'bad.example'");
    return 0;
  });
  // A status value the program does not know makes reading the row fail. status reports it as a db
  // error that names the value, and listManaged carries the same text after its own prefix.
  auto status = run("{command=status;domain=bad.example;}");
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.text.starts_with("db error: ")) << status.text;
  EXPECT_NE(status.text.find("retired"), std::string::npos) << status.text;
  auto list = run("{command=listManaged;}");
  EXPECT_FALSE(list.ok);
  EXPECT_EQ(list.text, "list managed: " + status.text.substr(std::string("db error: ").size()));
}

TEST_F(Commands, ListManagedOverRowsReadInSeveralTurns) {
  // Rows d0000.example, d0001.example, ...: every third one disabled, the others active with
  // a not_after of their own, so a row lost, doubled or moved shows in the list.
  const int64_t rows = 3 * Store::kRowsPerTurn + 7;
  with_store([&](db::Connection& c) {
    // Row i is disabled when i % 3 == 2, and its not_after minutes and seconds are i / 60 and i %
    // 60. For example, i = 61 gives d0061.example with 2027-01-01 00:01:01.
    c.execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
        "INSERT INTO domains (domain, status, not_after, created_at, updated_at) "
        "SELECT printf('d%04d.example', i), CASE i % 3 WHEN 2 THEN 'disabled' ELSE 'active' END, "
        "printf('2027-01-01 00:%02d:%02d', i / 60, i % 60), '2026-01-01 00:00:00', '2026-01-01 00:00:00' "
        "FROM n;",
        rows));
    return 0;
  });
  std::string list = "(";
  // Row 0 is never skipped, so the i > 0 test puts a comma before every later entry.
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 3 == 2) continue;
    if (i > 0) list += ',';
    list += fmt::format(
        "{{domain=\"d{:04}.example\";status=\"active\";not_after=\"2027-01-01T00:{:02}:{:02}+00:00\";}}", i,
        i / 60, i % 60);
  }
  list += ')';
  EXPECT_EQ(run("{command=listManaged;}"), RequestResult::data(list));

  // A row past the first turns that cannot be read fails the whole list.
  const std::string bad = fmt::format("d{:04}.example", 2 * Store::kRowsPerTurn + 4);
  with_store([&](db::Connection& c) {
    c.execute_batch(fmt::format("UPDATE domains SET status = 'retired' WHERE domain = '{}'", bad));
    return 0;
  });
  auto status = run(fmt::format("{{command=status;domain={};}}", bad));
  ASSERT_TRUE(status.text.starts_with("db error: ")) << status.text;
  EXPECT_EQ(run("{command=listManaged;}"),
            RequestResult::error("list managed: " + status.text.substr(std::string("db error: ").size())));
}

TEST_F(Commands, OtherTasksTakeTurnsWhileListManagedIsBuilt) {
  with_store([](db::Connection& c) {
    c.execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
        "INSERT INTO domains (domain, status, created_at, updated_at) "
        "SELECT printf('d%04d.example', i), 'active', '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n;",
        4 * Store::kRowsPerTurn));
    return 0;
  });
  // With 4 * kRowsPerTurn rows the listing takes several turns. turns_while counts how often other
  // work ran while it was built, and at least four turns are required. app is taken by value, so
  // the coroutines hold their own copy of the state.
  const int turns = runtime.block_on([](AppState app) -> Task<int> {
    Task<void> list = [](AppState app) -> Task<void> {
      co_await handle_request(std::move(app), "{command=listManaged;}");
    }(std::move(app));
    co_return co_await test::turns_while(std::move(list));
  }(state));
  EXPECT_GE(turns, 4);
}

TEST_F(Commands, DisableCertInItsFourOutcomes) {
  fake.add_domain("d.example", {{"CertificateType", "Enabled"}});
  // A successful push is the update, then a read-back of the effective settings to verify it, then
  // QUIT.
  const std::string quit_line = "QUIT";
  const std::vector<std::string> push = {"UPDATEDOMAINSETTINGS d.example {CertificateType=Disabled;}",
                                         "GETDOMAINEFFECTIVESETTINGS d.example", quit_line};

  // No row: refused by the store, no connection at all.
  EXPECT_EQ(run("{command=disableCert;domain=d.example;}"),
            RequestResult::error("set_status: no such domain: d.example"));
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());

  // Verified.
  seed(row("d.example", DomainStatus::Active));
  EXPECT_EQ(run("{command=disableCert;domain=d.example;}"),
            RequestResult::data("disabled d.example (DB + CGP)"));
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  EXPECT_EQ(fake.domain_setting("d.example", "CertificateType"), "Disabled");
  EXPECT_EQ(commands(), push);
  EXPECT_EQ(log_rows(), (std::vector<LogRow>{
                            {"d.example", "disable", "DB status set"},
                            {"d.example", "disable-cgp", "CertificateType=Disabled pushed and verified"}}));

  // The server takes the update but keeps its setting.
  fake.set_domain_setting("d.example", "CertificateType", "Enabled");
  // ignore() makes the fake accept the update but keep Enabled, so the read-back does not match.
  // The reply is still ok, because the store change was already made.
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  auto failed = run("{command=disableCert;domain=d.example;}");
  const std::string prefix = "disabled d.example in DB; CGP push failed: ";
  EXPECT_TRUE(failed.ok);
  ASSERT_TRUE(failed.text.starts_with(prefix)) << failed.text;
  const std::string failure = failed.text.substr(prefix.size());
  // How the value sent is written is the install module's; the rest is pinned here.
  EXPECT_TRUE(failure.starts_with("set CertificateType verification failed for d.example: sent ")) << failure;
  EXPECT_TRUE(failure.ends_with(", CGP now has Some(\"Enabled\")")) << failure;
  // The first three lines are from the verified run. This run sent the same three, so QUIT follows
  // a failed verification too.
  EXPECT_EQ(commands(), (std::vector<std::string>{push[0], push[1], push[2], push[0], push[1], push[2]}));
  EXPECT_EQ(log_rows().back(), (LogRow{"d.example", "disable-cgp-error", failure}));

  // The CLI is down: the store says disabled all the same, and no further log row.
  seed(row("d.example", DomainStatus::Active));
  const auto rows_before = log_rows().size();
  // Reseeding as Active lets the store change again. With the CLI refused, only the store's
  // "disable" row is logged, and the reply names the connect error.
  cli_down();
  auto result = run("{command=disableCert;domain=d.example;}");
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.text.starts_with(
      "disabled d.example in DB; CGP push skipped (connect failed: connect 127.0.0.1:"))
      << result.text;
  EXPECT_TRUE(result.text.ends_with(")")) << result.text;
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  ASSERT_EQ(log_rows().size(), rows_before + 1);
  EXPECT_EQ(log_rows().back(), (LogRow{"d.example", "disable", "DB status set"}));
}

TEST_F(Commands, DomainCreatedStoresTheDomainAndQuitsOnlyAfterSuccess) {
  fake.add_domain("new.example");
  fake.add_domain("cert.example");
  fake.set_certificate("cert.example", cert_pem({"cert.example"}));

  // A domain without a certificate is stored as Pending, while the reply says NoCert.
  EXPECT_EQ(run("{command=domainCreated;domain=new.example;}"),
            RequestResult::data("domainCreated new.example -> NoCert"));
  EXPECT_EQ(stored("new.example")->status, DomainStatus::Pending);
  EXPECT_EQ(commands(), (std::vector<std::string>{"GETDOMAINEFFECTIVESETTINGS new.example", "QUIT"}));

  EXPECT_EQ(run("{command=domainCreated;domain=cert.example;}"),
            RequestResult::data("domainCreated cert.example -> Active"));
  EXPECT_EQ(stored("cert.example")->status, DomainStatus::Active);
  EXPECT_EQ(std::get<1>(log_rows().back()), "discover");
  EXPECT_TRUE(std::get<2>(log_rows().back())->starts_with("active fingerprint="))
      << *std::get<2>(log_rows().back());

  const auto rows_before = log_rows();
  // gone.example is unknown to the fake, so the CLI's code and text come back and nothing is
  // stored or logged. The QUIT count stays at two, one for each earlier success.
  auto unknown = run("{command=domainCreated;domain=gone.example;}");
  EXPECT_EQ(unknown, RequestResult::error(
                         "discover gone.example: settings reply: CGP reply 512: unknown domain name"));
  EXPECT_FALSE(stored("gone.example"));
  EXPECT_EQ(log_rows(), rows_before);
  EXPECT_EQ(fake.received("QUIT").size(), 2u);  // none after the failure

  cli_down();
  auto down = run("{command=domainCreated;domain=new.example;}");
  EXPECT_TRUE(down.text.starts_with("cgp connect: connect 127.0.0.1:")) << down.text;
  EXPECT_FALSE(down.ok);
}

TEST_F(Commands, DomainDeletedMarksTheRowAndLogsEvenWithoutOne) {
  seed(row("d.example", DomainStatus::Active));
  EXPECT_EQ(run("{command=domainDeleted;domain=d.example;}"),
            RequestResult::data("marked d.example disabled"));
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  // A domain without a row still gets a success reply and a log row, and no row is created. The
  // name "a b" is accepted here, unlike in the commands that send it to the CLI.
  EXPECT_EQ(run("{command=domainDeleted;domain=\"a b\";}"), RequestResult::data("marked a b disabled"));
  EXPECT_FALSE(stored("a b"));
  EXPECT_EQ(log_rows(), (std::vector<LogRow>{{"d.example", "domain-deleted", std::nullopt},
                                             {"a b", "domain-deleted", std::nullopt}}));
  EXPECT_EQ(fake.connections_accepted(), 0);
}

TEST_F(Commands, RefusedNamesFailBeforeAnyConnectionOrStoreChange) {
  seed(row("a b", DomainStatus::Active));
  seed(row("x\ry", DomainStatus::Active));
  struct Case {
    std::string args, text;
  };
  // Each command that would send the name to the CLI refuses a space or CR before it touches the
  // store or the server. The quoted name escapes CR as \r, while the "renew" prefix shows it raw.
  const Case cases[] = {
      {"{command=renewNow;domain=\"a b\";}",
       R"(renew a b: domain name "a b" is not safe to put into a CLI command)"},
      {"{command=disableCert;domain=\"a b\";}",
       R"(set_status: domain name "a b" is not safe to put into a CLI command)"},
      {"{command=domainCreated;domain=\"a b\";}",
       R"(discover a b: domain name "a b" is not safe to put into a CLI command)"},
      {"{command=disableCert;domain=\"x\ry\";}",
       R"(set_status: domain name "x\ry" is not safe to put into a CLI command)"},
      {"{command=renewNow;domain=\"x\ry\";}",
       "renew x\ry: domain name \"x\\ry\" is not safe to put into a CLI command"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), RequestResult::error(c.text)) << c.args;
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());
  EXPECT_EQ(stored("a b")->status, DomainStatus::Active);
  EXPECT_EQ(stored("x\ry")->status, DomainStatus::Active);
}

// A name longer than a DNS name is refused by every command that takes one, with nothing
// stored, logged or sent; the texts hold it only cut.
TEST_F(Commands, NamesLongerThanADnsNameAreRefusedWithNothingStored) {
  const std::string longest(253, 'a');
  seed(row(longest, DomainStatus::Active));
  // 254 octets is one past the limit. 1 << 20 shows that every reply cuts the name, and each reply
  // is held under 9000 bytes.
  for (const std::string& name : {std::string(254, 'a'), std::string(1 << 20, 'b')}) {
    const std::string shown = cut_body_text(name);
    // The refusal gives the real length but shows the name only in its cut form.
    const std::string refusal = "domain name \"" + shown + "\" is " + std::to_string(name.size()) +
                                " octets long; a domain name has at most 253";
    struct Case {
      std::string command, text;
    };
    const Case cases[] = {
        {"status", refusal},
        {"renewNow", "renew " + shown + ": " + refusal},
        {"disableCert", "set_status: " + refusal},
        {"domainCreated", "discover " + shown + ": " + refusal},
        {"domainDeleted", refusal},
    };
    for (const auto& c : cases) {
      const RequestResult result = run("{command=" + c.command + ";domain=" + name + ";}");
      EXPECT_EQ(result, RequestResult::error(c.text)) << c.command << " " << name.size();
      EXPECT_LT(result.text.size(), 9000u);
    }
  }
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());
  EXPECT_EQ(stored(longest)->status, DomainStatus::Active);

  // 253 octets are a name.
  EXPECT_TRUE(run("{command=status;domain=" + longest + ";}").ok);
  EXPECT_EQ(run("{command=domainDeleted;domain=" + longest + ";}"),
            RequestResult::data("marked " + longest + " disabled"));
  EXPECT_EQ(stored(longest)->status, DomainStatus::Disabled);
}

// What arrives on standard input is cut where a reply quotes it.
TEST_F(Commands, AnUnknownCommandIsQuotedCut) {
  const std::string big(1 << 20, 'c');
  EXPECT_EQ(run("{command=" + big + ";}"), RequestResult::error("unknown command: " + cut_body_text(big)));
  // The helper's verb error also cuts, after the verb is upper-cased in full.
  const helper::Step step = helper::interpret_line("1 " + big);
  ASSERT_TRUE(std::holds_alternative<helper::Reply>(step));
  EXPECT_EQ(std::get<helper::Reply>(step).line,
            "1 RESP {error=\"unknown verb: " + cut_body_text(to_upper_full(big)) + "\";}");
}

// A mail that cannot be sent leaves a warning; the reply is the renewal's failure as before.
TEST_F(Commands, RenewNowWarnsOfAFailedMail) {
  // The port was free when chosen and nothing listens on it, so the mail's connect fails.
  const int port = test::free_tcp_port();
  update_config([&](Config& c) {
    c.smtp.enabled = true;
    c.smtp.host = "127.0.0.1";
    c.smtp.port = static_cast<uint16_t>(port);
    c.smtp.recipients = {"ops@quillon.test"};
  });
  cli_down();
  RequestResult result;
  // Captures only quillon::notify events during the run. Exactly one is expected: the warning with
  // the failure event in its debug form and the SMTP connect error.
  const auto events = test::EventLog::instance().capture(
      "quillon::notify", [&] { result = run("{command=renewNow;domain=d.example;}"); });
  ASSERT_FALSE(result.ok);
  ASSERT_TRUE(result.text.starts_with("renew d.example: ")) << result.text;
  const std::string failure = result.text.substr(std::string("renew d.example: ").size());
  ASSERT_EQ(events.size(), 1u) << testing::PrintToString(events);
  const std::string head = "WARN notify failed event=" + debug_form(IssuanceFailed{"d.example", failure}) +
                           " error=connect smtp 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(events[0].starts_with(head)) << events[0];
}

TEST_F(Commands, DiscoverReplacesTheOwnAddressesOnlyAfterSuccess) {
  fake.set_server_setting("DomainName", "mail.example");
  fake.add_domain("a.example");
  fake.add_domain("b.example", {{"DomainAliases", "(www.b.example)"}});
  addresses["mail.example"] = {ip("192.0.2.1")};
  addresses["a.example"] = {ip("192.0.2.1")};
  // The address seeded here must survive a failed discovery unchanged.
  state.auto_local_ips->set({ip("198.51.100.9")});

  // The listing fails: no QUIT, the addresses stay.
  fake.fault("LISTDOMAINS", CgpFault::error(500, "listing broke"));
  auto failed = run("{command=discover;}");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("discover failed: ")) << failed.text;
  EXPECT_FALSE(fake.quit_received());
  EXPECT_EQ(state.auto_local_ips->get(), std::vector<IpAddr>{ip("198.51.100.9")});

  // Success replaces them.
  Config config = *state.config;
  // The mode changes before the successful run, and the summary counts two domains, neither with a
  // certificate.
  config.policy.mode = PolicyMode::AllowAllExcept;
  state.config = std::make_shared<const Config>(config);
  EXPECT_EQ(
      run("{command=discover;}"),
      RequestResult::data("total=2 active=0 mismatched=0 no_cert=2 ineligible=1 sans_dropped=2 errors=0"));
  EXPECT_TRUE(fake.quit_received());
  EXPECT_EQ(state.auto_local_ips->get(), std::vector<IpAddr>{ip("192.0.2.1")});

  // ... by an empty list too.
  addresses.erase("mail.example");
  EXPECT_TRUE(run("{command=discover;}").ok);
  EXPECT_EQ(state.auto_local_ips->get(), std::vector<IpAddr>{});

  cli_down();
  auto down = run("{command=discover;}");
  EXPECT_TRUE(down.text.starts_with("cgp connect: ")) << down.text;
}

// A listing past its limit fails the discovery with the limit's text, as it is read; the
// store is let go and keeps nothing, and the next request is answered.
TEST_F(Commands, AListingPastItsLimitFailsDiscoveryAndTheNextRequestIsAnswered) {
  std::string listing = "200 data follow\r\n(";
  // i runs from 0 to 1048576, which makes 1048577 names, one more than the limit. In the array
  // text "(" is byte 0 and name k starts at byte 2k-1, so name 1048577 starts at byte 2097153,
  // where the error points.
  for (int i = 0; i <= 1'048'576; ++i) listing += "a,";
  listing += ")\r\n";
  fake.fault("LISTDOMAINS", CgpFault::raw(listing));
  EXPECT_EQ(run("{command=discover;}"),
            RequestResult::error(
                "discover failed: LISTDOMAINS: parse array: more than 1048576 domain names at byte 2097153"));
  // No settings were asked for, so discovery stopped at the listing. The listManaged answer shows
  // the store was released.
  EXPECT_TRUE(fake.received("GETDOMAINEFFECTIVESETTINGS").empty());
  EXPECT_EQ(run("{command=listManaged;}"), RequestResult::data("()"));
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(Commands, RenewNowFailureIsReportedWithTheDomainAndNoMailWhenMailIsOff) {
  test::SmtpSink sink;
  update_config([&](Config& c) {
    c.smtp.enabled = false;
    c.smtp.host = "127.0.0.1";
    c.smtp.port = static_cast<uint16_t>(sink.port());
    c.smtp.recipients = {"ops@quillon.test"};
  });
  seed(row("d.example", DomainStatus::Active));
  const auto before = stored("d.example");
  cli_down();
  auto result = run("{command=renewNow;domain=d.example;}");
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.text.starts_with("renew d.example: cgp connect: connect 127.0.0.1:")) << result.text;
  // The reply waits for the mail attempt, so none can still be on its way.
  EXPECT_TRUE(sink.mails().empty());
  // No failure accounting: the row is as it was.
  EXPECT_EQ(stored("d.example"), before);
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(Commands, RenewNowRenewsAgainstPebble) {
  test::Pebble pebble;
  update_config([&](Config& c) {
    c.acme.directory_url = pebble.directory_url();
    c.acme.http01_dir = path_to_utf8(pebble.challenge_dir());
    c.policy.mode = PolicyMode::AllowAllExcept;
    c.policy.local_ips = {ip("127.0.0.1")};
  });
  fake.add_domain("quillon.test");
  addresses["quillon.test"] = {ip("127.0.0.1")};
  auto result = run("{command=renewNow;domain=quillon.test;}");
  ASSERT_TRUE(result.ok) << result.text << "\n" << pebble.logs();
  // The fingerprint must be 64 lowercase hex digits, and the only name is the domain itself.
  EXPECT_TRUE(
      std::regex_match(result.text, std::regex("renewed quillon\\.test fp=[0-9a-f]{64} sans=quillon\\.test")))
      << result.text;
  EXPECT_TRUE(fake.quit_received());
  EXPECT_EQ(std::get<1>(log_rows().back()), "renew-ok");
}

// ---------------------------------------------------------------------------------------
// The loop, black-box: the real binary with its standard input and output as pipes.

class Daemon {
 public:
  // Writes a config with renewal disabled and any extra TOML appended. Rows are seeded into the
  // store file before the binary opens it, and the binary runs in the temporary directory with
  // NO_COLOR and debug logging for quillon::helper.
  explicit Daemon(uint16_t cgp_port, const std::vector<DomainRecord>& rows = {},
                  const std::string& more_toml = "") {
    test::write_file(
        dir_ / "quillon.toml",
        fmt::format("[cgp]\nhost = \"127.0.0.1\"\nport = {}\nadmin_user = \"admin\"\n"
                    "admin_pass = \"secret\"\n\n[db]\npath = \"q.sqlite\"\n\n"
                    "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n\n{}",
                    cgp_port, more_toml));
    if (!rows.empty()) {
      auto conn = open_store((dir_ / "q.sqlite").string());
      for (const auto& r : rows) upsert_domain(conn, r);
    }
    child_.emplace(
        std::vector<std::string>{test::quillon_binary().string()}, dir_.path(),
        std::map<std::string, std::string>{{"NO_COLOR", "1"}, {"QUILLON_LOG", "quillon::helper=debug,info"}},
        true);
  }
  // If the test did not stop the daemon, this sends SIGINT and waits up to 20 s.
  ~Daemon() {
    if (child_->running()) {
      child_->signal(SIGINT);
      child_->wait(20s);
    }
  }

  test::ChildProcess& child() { return *child_; }
  void send(const std::string& bytes) { child_->write_stdin(bytes); }
  // Gives "<no reply>" after 30 s, so a missing line fails the comparison rather than hanging the
  // test.
  std::string reply() { return child_->read_line(30s).value_or("<no reply>"); }

  // Log lines from the level on (timestamps cut off).
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::string text = test::read_file(dir_ / "quillon.log");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = text.substr(start, end - start);
      auto z = line.find("Z ");
      if (z != std::string::npos) line = line.substr(z + 2);
      line.erase(0, line.find_first_not_of(' '));
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  // Polls for up to 30 s, since the log line may be written after the reply was read.
  bool logged(const std::string& line) const {
    return test::wait_until(
        [&] {
          auto lines = log();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        30s);
  }
  std::size_t count_logged(std::string_view part) const {
    auto lines = log();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.find(part) != std::string::npos; });
  }
  // SIGINT, then the exit code and what standard output still held.
  std::pair<std::optional<int>, std::string> stop() {
    child_->signal(SIGINT);
    auto code = child_->wait(30s);
    return {code, child_->read_rest(5s)};
  }

 private:
  test::TempDir dir_;
  std::optional<test::ChildProcess> child_;
};

TEST(HelperLoop, RequestBytesToReplyBytes) {
  FakeCgpServer fake;
  DomainRecord forged = row("esc.example", DomainStatus::Disabled);
  // last_error holds a quote, a backslash, CR LF and text shaped like another reply. forged_status
  // shows all of it escaped inside one RESP line.
  forged.last_error = "a\"b\\c\r\n7 RESP {data=\"x\";}";
  Daemon daemon(fake.port(), {forged});
  const std::string forged_status =
      R"(RESP {data="domain=esc.example;status=disabled;not_after=;fingerprint=;attempt_count=0;last_error=a\"b\\c\r\n7 RESP {data=\"x\";};";})";

  struct Case {
    std::string request, reply, log_line;
  };
  // Every reply ends in CR LF, whatever ended the request. Lines that get no reply are checked
  // through the log instead.
  const Case cases[] = {
      {"1 INTF\n", "1 INTF 1\r\n", ""},
      {"1 INTF\r\n", "1 INTF 1\r\n", ""},
      {"1 intf anything\n", "1 INTF 1\r\n", ""},
      {"1 \xC4\xB1ntf\n", "1 INTF 1\r\n", ""},
      {"5 \xC3\x9F\n", "5 RESP {error=\"unknown verb: SS\";}\r\n", ""},
      {"a\tb INTF\n", "a\tb INTF 1\r\n", ""},
      {"007 INTF\n", "007 INTF 1\r\n", ""},
      {"-1 INTF\n", "-1 INTF 1\r\n", ""},
      {"7 FOO x\n", "7 RESP {error=\"unknown verb: FOO\";}\r\n", ""},
      {"7 foo x\n", "7 RESP {error=\"unknown verb: FOO\";}\r\n", ""},
      {"9 REQ\n", "9 RESP {error=\"malformed args: parse dict\";}\r\n", ""},
      {"A7 REQ {command=listManaged;}\n", "A7 RESP {data=\"()\";}\r\n", ""},
      {"1 REQ {command=status;domain=esc.example;}\n", "1 " + forged_status + "\r\n", ""},
      {"1 REQ    {command=status;domain=esc.example;}\r\n", "1 " + forged_status + "\r\n", ""},
      {"42\n", "", "WARN quillon::helper: frame parse failed line=42 error=missing verb"},
      {"43  REQ\n", "", "WARN quillon::helper: frame parse failed line=43  REQ error=missing verb"},
      {" \t \r\n", "", "DEBUG quillon::helper: helper recv line="},
  };
  for (const auto& c : cases) {
    // A handshake after each request shows that nothing else was answered in between.
    daemon.send(c.request + "z INTF\n");
    if (!c.reply.empty()) {
      EXPECT_EQ(daemon.reply(), c.reply) << c.request;
    }
    EXPECT_EQ(daemon.reply(), "z INTF 1\r\n") << c.request;
    if (!c.log_line.empty()) {
      EXPECT_TRUE(daemon.logged(c.log_line)) << c.log_line;
    }
  }
  EXPECT_TRUE(
      daemon.logged("DEBUG quillon::helper: helper recv line=1 REQ    {command=status;domain=esc.example;}"));
  // None of the inputs above ended the loop.
  EXPECT_EQ(daemon.count_logged("helper loop exited"), 0u);
}

TEST(HelperLoop, RepliesLeaveInRequestOrder) {
  FakeCgpServer fake;
  fake.add_domain("slow.example");
  // The settings reply is held 400 ms, so request 2 is ready long before request 1, yet request
  // 1's reply must come first.
  fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::delayed(400ms));
  Daemon daemon(fake.port());
  daemon.send("1 REQ {command=domainCreated;domain=slow.example;}\n2 INTF\n");
  EXPECT_EQ(daemon.reply(), "1 RESP {data=\"domainCreated slow.example -> NoCert\";}\r\n");
  EXPECT_EQ(daemon.reply(), "2 INTF 1\r\n");
  EXPECT_TRUE(fake.quit_received());
}

// A listing that breaks off, at the program's own limits: discovery fails with its text, lets
// the store go, and the requests queued behind it are answered. (A reply past its size or
// time cap is proved in process, where the caps can be made small.)
TEST(HelperLoop, ABrokenCliReplyEndsDiscoveryAndTheHelperAnswersAfterIt) {
  FakeCgpServer fake;
  fake.add_domain("a.example");
  fake.fault("LISTDOMAINS", CgpFault::raw("200 data follow\r\n(a.example,").then_close());
  Daemon daemon(fake.port());
  daemon.send("1 REQ {command=discover;}\n2 INTF\n3 REQ {command=listManaged;}\n");
  EXPECT_EQ(daemon.reply(),
            "1 RESP {error=\"discover failed: LISTDOMAINS: reading `data follow` block: CGP CLI connection "
            "closed unexpectedly\";}\r\n");
  EXPECT_EQ(daemon.reply(), "2 INTF 1\r\n");
  EXPECT_EQ(daemon.reply(), "3 RESP {data=\"()\";}\r\n");
  EXPECT_TRUE(fake.wait_idle(10s));
}

TEST(HelperLoop, RenewNowFailureSendsOneMailBeforeTheReply) {
  test::SmtpSink sink;
  test::RefusingPort cli;
  Daemon daemon(
      cli.port(), {},
      fmt::format("[smtp]\nenabled = true\nhost = \"127.0.0.1\"\nport = {}\nhelo = \"quillon.test\"\n"
                  "from = \"quillon@quillon.test\"\nrecipients = [\"ops@quillon.test\"]\n",
                  sink.port()));
  daemon.send("1 REQ {command=renewNow;domain=d.example;}\n");
  // The mails are read right after the reply, without waiting, so the mail must already be
  // recorded when the reply arrives.
  const std::string reply = daemon.reply();
  const auto mails = sink.mails();
  EXPECT_TRUE(reply.starts_with("1 RESP {error=\"renew d.example: cgp connect: connect 127.0.0.1:")) << reply;
  EXPECT_TRUE(reply.ends_with("\";}\r\n")) << reply;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].data.find("Subject: [quillon] d.example: cert issuance FAILED"), std::string::npos)
      << mails[0].data;
  EXPECT_NE(mails[0].data.find("Domain: d.example"), std::string::npos) << mails[0].data;
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ops@quillon.test"});
}

TEST(HelperLoop, QuitEndsTheLoopAndTheDaemonRunsOn) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  // "4 INTF" follows QUIT and is never read: the loop ends, but the daemon keeps running.
  daemon.send("1 INTF\n3 QUIT\n4 INTF\n");
  EXPECT_EQ(daemon.reply(), "1 INTF 1\r\n");
  EXPECT_TRUE(daemon.logged("DEBUG quillon::helper: helper recv line=3 QUIT"));
  EXPECT_TRUE(daemon.child().running());
  auto [code, rest] = daemon.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(daemon.count_logged("helper recv line=4 INTF"), 0u);
  EXPECT_EQ(daemon.count_logged("WARN"), 0u);
}

TEST(HelperLoop, EndOfInputEndsTheLoopSilently) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  daemon.send("1 INTF");  // the last line needs no LF
  // Closing stdin is the end of input, and the last line is answered even without an LF.
  daemon.child().close_stdin();
  EXPECT_EQ(daemon.reply(), "1 INTF 1\r\n");
  EXPECT_TRUE(daemon.child().running());
  auto [code, rest] = daemon.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(daemon.count_logged("WARN"), 0u);
}

TEST(HelperLoop, ALineThatIsNotUtf8EndsTheLoopWithAWarning) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  // The in-process framer reports an invalid line and goes on, but the loop exits on it. An empty
  // stdout at stop shows that "2 INTF" got no reply.
  daemon.send("1 INTF\n\xFF\n2 INTF\n");
  EXPECT_EQ(daemon.reply(), "1 INTF 1\r\n");
  EXPECT_TRUE(daemon.logged("WARN quillon: helper loop exited error=stream did not contain valid UTF-8"));
  EXPECT_TRUE(daemon.child().running());
  auto [code, rest] = daemon.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
}

TEST(HelperLoop, AClosedStandardOutputEndsTheLoopNotTheDaemon) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  // With stdout closed, writing the first reply fails with EPIPE. The daemon is not killed by it
  // and keeps running.
  daemon.child().close_stdout();
  daemon.send("1 INTF\n");
  EXPECT_TRUE(
      daemon.logged("WARN quillon: helper loop exited error=write stdout: Broken pipe (os error 32)"));
  EXPECT_TRUE(daemon.child().running());
  EXPECT_EQ(daemon.stop().first, 0);
}

TEST(HelperLoop, AnOverLongLineIsSkippedAndTheLoopGoesOn) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  daemon.send("1 " + std::string(helper::kMaxLine, 'x') + "\n2 INTF\n");
  EXPECT_EQ(daemon.reply(), "2 INTF 1\r\n");
  // The logged line is "1 " plus 118 x's, 120 bytes in all, before the three marker bytes: the
  // same cut as the framer's excerpt.
  EXPECT_TRUE(daemon.logged("WARN quillon::helper: frame parse failed line=1 " + std::string(118, 'x') +
                            "\xE2\x80\xA6 error=line too long"));
  // The over-long line is never logged as received.
  EXPECT_EQ(daemon.count_logged("helper recv line=1 x"), 0u);
  EXPECT_EQ(daemon.stop().first, 0);
}

TEST(HelperLoop, SigintStopsTheDaemonWhileStandardInputIsAnOpenIdlePipe) {
  FakeCgpServer fake;
  Daemon daemon(fake.port());
  daemon.send("1 INTF\n");
  EXPECT_EQ(daemon.reply(), "1 INTF 1\r\n");
  // SIGINT ends the daemon with exit code 0 even though stdin stays open with nothing to read.
  auto [code, rest] = daemon.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace quillon
