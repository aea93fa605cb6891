/*
 * Tests the configuration model's TOML and JSON readers and writers, the file loader and the
 * write-back to disk. Accepted-input cases build the expected Config by applying a per-case Edit
 * to a default Config through defaults_with, so each case states only what differs from the
 * defaults. Refused-input cases compare exact messages, reduced by toml_failure and last_line for
 * TOML, or taken from ConfigJsonError for JSON. Round trips pass varied_configs through both
 * writers and back through both readers. The POSIX-only parts use real files in temporary
 * directories to check modes, symlinks, permission failures and the exit report of the built
 * program.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.hpp"

namespace quillon {

// Failures show the JSON form rather than raw bytes.
void PrintTo(const Config& c, std::ostream* os) { *os << config_to_json(c); }

namespace {

using Edit = std::function<void(Config&)>;

// An empty Edit tests false, so a nullptr case expects the plain defaults.
Config defaults_with(const Edit& edit) {
  Config c;
  if (edit) edit(c);
  return c;
}

// The "(accepted)" sentinel makes a refusal case that wrongly parses fail with readable text
// instead of throwing out of the test.
std::string toml_failure(const std::string& text) {
  try {
    parse_config_toml(text);
  } catch (const Error& e) {
    return e.render();
  }
  return "(accepted)";
}

// The message is the report's last line.
std::string last_line(const std::string& report) {
  // A report without any newline is returned whole.
  auto nl = report.rfind('\n');
  return nl == std::string::npos ? report : report.substr(nl + 1);
}

// ------------------------------------------------------------------------------------
// TOML: text that loads, and what it loads as.

struct TomlAccepted {
  std::string name;
  std::string text;
  // Applied to a default Config; nullptr means the text must load as the defaults.
  Edit expected;
};

// A parse error is turned into ADD_FAILURE with the rendered report, so one failing case does not
// stop the loop over the others.
TEST(ConfigToml, AcceptedDocumentsMapOntoTheModel) {
  // Every smtp key the reader requires; subject_prefix and the events table are left out on
  // purpose to show they are optional.
  const std::string smtp_required =
      "[smtp]\nenabled = true\nhost = \"mx\"\nport = 587\nhelo = \"h\"\nfrom = \"f@x\"\nrecipients = [\"a@x\"]\n";
  // An smtp table that omits subject_prefix loads with no prefix, while a default Config has one,
  // so the expectation must reset it.
  auto smtp_base = [](Config& c) {
    c.smtp.enabled = true;
    c.smtp.host = "mx";
    c.smtp.port = 587;
    c.smtp.helo = "h";
    c.smtp.from = "f@x";
    c.smtp.recipients = {"a@x"};
    c.smtp.subject_prefix.reset();
  };
  // Several cases load one field from different shapes: a string, a one-key table, a header table,
  // or a positional array that may stop early; a date-time where a table is expected loads that
  // section's defaults.
  const std::vector<TomlAccepted> cases = {
      {"empty file", "", nullptr},
      {"comments only", "# nothing here\n\n# at all\n", nullptr},
      {"empty policy table", "[policy]\n", nullptr},
      {"unknown keys and sections are skipped", "top = 1\n[smpt]\nhost = 1\n[db]\npath = \"x.db\"\nextra = [1, {a = 2}]\n",
       [](Config& c) { c.db.path = "x.db"; }},
      {"smtp without subject_prefix and events", smtp_required, smtp_base},
      {"events holding only no_dns", smtp_required + "[smtp.events]\nno_dns = false\n",
       [&](Config& c) {
         // Edits compose: this one starts from smtp_base and then turns one toggle off.
         smtp_base(c);
         c.smtp.events.no_dns = false;
       }},
      {"port 0 and negative threshold", "[cgp]\nhost = \"h\"\nport = 0\nadmin_user = \"u\"\nadmin_pass = \"p\"\n"
                                        "[renewal]\nenabled = false\ninterval_seconds = 0\nthreshold_days = -5\n",
       [](Config& c) {
         // Aggregate assignment in declared field order; port 0 and a negative threshold are
         // accepted as they stand.
         c.cgp = {"h", 0, "u", "p"};
         c.renewal = {false, 0, -5};
       }},
      {"local_ips v4 and v6", "[policy]\nlocal_ips = [\"10.0.0.1\", \"::1\"]\n",
       [](Config& c) { c.policy.local_ips = {*parse_ip("10.0.0.1"), *parse_ip("::1")}; }},
      {"mode as string", "[policy]\nmode = \"allow_all_except\"\n",
       [](Config& c) { c.policy.mode = PolicyMode::AllowAllExcept; }},
      {"mode as one-key inline table", "[policy]\nmode = { allow_all_except = {} }\n",
       [](Config& c) { c.policy.mode = PolicyMode::AllowAllExcept; }},
      {"mode as one-key table with empty array", "policy.mode.allow_all_except = []\n",
       [](Config& c) { c.policy.mode = PolicyMode::AllowAllExcept; }},
      {"mode as header table", "[policy.mode.deny_all_except]\n", nullptr},
      {"web positional", "web = [true, \"[::1]:9000\"]\n",
       [](Config& c) { c.web = {true, "[::1]:9000"}; }},
      {"web addr kept as any text", "[web]\nenabled = true\naddr = \"not an address\"\n",
       [](Config& c) { c.web = {true, "not an address"}; }},
      {"policy positional stops early", "policy = [\"allow_all_except\", [\"a.example\"]]\n",
       [](Config& c) {
         // A positional array fills fields in declared order; fields past its end keep their
         // defaults.
         c.policy.mode = PolicyMode::AllowAllExcept;
         c.policy.list = {"a.example"};
       }},
      {"positional extras ignored", "db = [\"d\", 1, 2]\n", [](Config& c) { c.db.path = "d"; }},
      {"inline and dotted sections", "db = { path = \"i\" }\nlog.dir = 'C:\\logs'\nlog.file = \"\"\nlog.level = \"debug\"\n",
       [](Config& c) {
         // The single-quoted literal 'C:\logs' keeps its backslash as is, so the model holds
         // exactly one.
         c.db.path = "i";
         c.log = {"C:\\logs", "", "debug"};
       }},
      {"date-time for policy takes its defaults", "policy = 1979-05-27\n", nullptr},
      {"cloudflare present", "[cloudflare]\napi_token = \"t\"\nzone_id = \"z\"\n",
       [](Config& c) { c.cloudflare = CloudflareConfig{"t", "z"}; }},
      {"u64 and i64 extremes", "[renewal]\nenabled = true\ninterval_seconds = 9223372036854775807\n"
                               "threshold_days = -9223372036854775808\n",
       [](Config& c) {
         // The largest and smallest 64-bit signed integers, the full range a TOML integer can
         // hold.
         c.renewal.interval_seconds = 9223372036854775807ull;
         c.renewal.threshold_days = INT64_MIN;
       }},
  };
  // SCOPED_TRACE names the case because the expected Config printed on failure does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(parse_config_toml(c.text), defaults_with(c.expected));
    } catch (const Error& e) {
      ADD_FAILURE() << e.render();
    }
  }
}

// ------------------------------------------------------------------------------------
// TOML: text that is refused, and the message that says why.

struct TomlRefused {
  // Compared with only the last line of the report; positions and excerpts are checked in the next
  // test.
  std::string text;
  std::string message;
};

// The cases with two faults show the reader stops at the first one in file order, whichever
// section or key holds it.
TEST(ConfigToml, RefusedDocumentsNameTheFirstProblemInFileOrder) {
  const std::vector<TomlRefused> cases = {
      {"[web]\nenabled = true\n", "missing field `addr`"},
      {"[cgp]\n", "missing field `host`"},
      {"[cgp]\nhots = \"x\"\nport = 1\nadmin_user = \"u\"\nadmin_pass = \"p\"\n", "missing field `host`"},
      {"[cgp]\nhost = \"h\"\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"[cgp]\nhost = \"h\"\nport = \"25\"\n", "invalid type: string \"25\", expected u16"},
      {"[cgp]\nhost = \"h\"\nport = 25.0\n", "invalid type: floating point `25.0`, expected u16"},
      {"[cgp]\nhost = \"h\"\nport = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[renewal]\nenabled = true\ninterval_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
      {"[renewal]\nenabled = true\ninterval_seconds = 1\nthreshold_days = 1.5\n",
       "invalid type: floating point `1.5`, expected i64"},
      {"[renewal]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[db]\npath = 1\n", "invalid type: integer `1`, expected path string"},
      {"[log]\ndir = \".\"\nfile = true\n", "invalid type: boolean `true`, expected a string"},
      {"[log]\ndir = \".\"\nfile = 1979-05-27T07:32:00Z\n", "invalid type: map, expected a string"},
      {"[policy]\nmode = \"Allow_All_Except\"\n",
       "unknown variant `Allow_All_Except`, expected `allow_all_except` or `deny_all_except`"},
      {"[policy]\nmode = 1\n", "wanted string or table"},
      {"[policy]\nmode = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"[policy.mode]\n", "expected table with exactly 1 entry, found empty table"},
      {"[policy]\nmode = { allow_all_except = {}, deny_all_except = {} }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"[policy]\nmode = { allow_all_except = { a = 1 } }\n", "expected empty table"},
      {"[policy]\nmode = { allow_all_except = [1] }\n", "expected empty array"},
      {"[policy]\nmode = { allow_all_except = \"x\" }\n", "expected table, found string"},
      {"[policy]\nmode = { deny = {} }\n", "unknown variant `deny`, expected `allow_all_except` or `deny_all_except`"},
      {"[policy]\nlist = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"[policy]\nlist = [\"a\", 2]\n", "invalid type: integer `2`, expected a string"},
      {"[policy]\nlist = { a = 1 }\n", "invalid type: map, expected a sequence"},
      {"[policy]\nlocal_ips = [\"10.0.0.1/24\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\"10.0.0.1:80\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\"mail.example\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\"[::1]\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\"fe80::1%eth0\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\" 10.0.0.1\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [\"010.0.0.1\"]\n", "invalid IP address syntax"},
      {"[policy]\nlocal_ips = [1]\n", "invalid type: integer `1`, expected IP address"},
      {"cgp = \"x\"\n", "invalid type: string \"x\", expected struct CgpConfig"},
      {"smtp = 1\n", "invalid type: integer `1`, expected struct SmtpConfig"},
      {"[smtp]\nenabled = true\nhost = \"h\"\nport = 1\nhelo = \"h\"\nfrom = \"f\"\nrecipients = []\nevents = false\n",
       "invalid type: boolean `false`, expected struct EventToggles"},
      {"web = [true]\n", "invalid length 1, expected struct WebConfig with 2 elements"},
      {"db = []\n", "invalid length 0, expected struct DbConfig with 1 element"},
      {"smtp = [true, \"h\", 25, \"helo\", \"from\", []]\n",
       "invalid length 6, expected struct SmtpConfig with 8 elements"},
      {"cgp = 1979-05-27\n", "missing field `host`"},
      {"[cloudflare]\napi_token = \"secret-token\"\n", "missing field `zone_id`"},
      // File order decides which of two problems is reported, not key order.
      {"[web]\nenabled = 1\n[cgp]\nport = 70000\n", "invalid type: integer `1`, expected a boolean"},
      {"[cgp]\nport = 70000\n[web]\nenabled = 1\n", "invalid value: integer `70000`, expected u16"},
      {"[renewal]\nthreshold_days = \"x\"\nenabled = 2\n", "invalid type: string \"x\", expected i64"},
  };
  // The streamed text is attached to a failure so the offending input is visible.
  for (const auto& c : cases) EXPECT_EQ(last_line(toml_failure(c.text)), c.message) << c.text;
}

TEST(ConfigToml, ReportsShowTheLineAndMarkTheOffendingText) {
  struct Case {
    std::string text, report;
  };
  const std::vector<Case> cases = {
      {"[cgp]\nhost = \"h\"\nport = 70000 # too big\n",
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | port = 70000 # too big\n"
       "  |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16"},
      {"\n\n\n\n\n\n\n\n\n[web]\nenabled = true\n",
       "TOML parse error at line 10, column 1\n"
       "   |\n"
       "10 | [web]\n"
       "   | ^^^^^\n"
       "missing field `addr`"},
      // Non-ASCII before the value: columns count characters.
      {"[log]\ndir = \"é\"\nfile = \"ü\"\nlevel = 5\n",
       "TOML parse error at line 4, column 9\n"
       "  |\n"
       "4 | level = 5\n"
       "  |         ^\n"
       "invalid type: integer `5`, expected a string"},
      // Tables made by dotted keys have no place of their own: the key path is shown instead.
      {"web.enabled = true\n", "missing field `addr`\nin `web`"},
      {"[cgp.extra]\nx = 1\n", "missing field `host`\nin `cgp`"},
  };
  // Whole reports are compared, header through message.
  for (const auto& c : cases) EXPECT_EQ(toml_failure(c.text), c.report) << c.text;
  // The grammar's own complaints carry a position too; a key given twice is one of them.
  const std::string dup = toml_failure("[db]\npath = \"a\"\npath = \"b\"\n");
  // rfind with start position 0 succeeds only at index 0, so this is a starts-with check.
  EXPECT_EQ(dup.rfind("TOML parse error at line 3, column ", 0), 0u) << dup;
  EXPECT_NE(dup.find("3 | path = \"b\""), std::string::npos) << dup;
}

TEST(ConfigToml, InputThatTripsTheTomlLibraryIsAGrammarErrorNotACrash) {
  // Each input must come back as an ordinary report rather than crash; the bytes are fed as given.
  for (std::string text : {"[=]\n", "[#]\n", "[\n", "[[,]]\n", "[\x0cgp]\n", "[ \xe2\x80\xa8" "a]\n",
                           "\xc3\xa9 = 1\n", "[cgp]\n\xef\xb9\xbfhost = 1\n", "a = 1 \xe3\x8c\x80\n"}) {
    const std::string report = toml_failure(text);
    EXPECT_EQ(report.rfind("TOML parse error at line ", 0), 0u) << report;
    EXPECT_NE(report.find("Error while parsing"), std::string::npos) << report;
  }
}

// `n` key segments joined by dots, each `segment`.
std::string dotted(size_t n, const std::string& segment = "a") {
  // dotted(3) is "a.a.a"; with the default segment, segment k (1-based) begins at offset 2(k-1)
  // from the first one.
  std::string out = segment;
  for (size_t i = 1; i < n; ++i) out += "." + segment;
  return out;
}

// toml++ recurses once per segment of a header or dotted key; deep ones are refused before
// it sees them, with the place of the first segment too many.
TEST(ConfigToml, KeysDeeperThan32LevelsAreRefusedWithTheirPlace) {
  // Two messages tell a too-deep table header from a too-deep key path.
  const std::string header = "table header deeper than 32 levels";
  const std::string key = "key path deeper than 32 levels";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // "" when the depth is fine
    // 1-based line and column of the first segment past the limit.
    size_t line = 0, column = 0;
  };
  // Worked positions: "[" + dotted(33) puts segment 33 at 2 + 2*32 = 66; "[[ " moves it to 68.
  // Depth adds across enclosing keys: "x = { y = 1, " is 13 bytes, x counts as one level, so the
  // 32nd segment of dotted(32) is the 33rd level, at 14 + 2*31 = 76.
  const std::vector<Case> cases = {
      {"header of 32", "[" + dotted(32) + "]\n", ""},
      {"header of 33", "[" + dotted(33) + "]\n", header, 1, 66},
      {"array header of 33", "[cgp]\n[[ " + dotted(33) + " ]]\n", header, 2, 68},
      {"dotted key of 33", "# [" + dotted(40) + "]\n  " + dotted(33) + " = 1\n", key, 2, 67},
      {"blanks around the dots", dotted(33, " b ") + " = 1\n", key, 1, 130},
      {"non-ASCII blanks around the dots", dotted(33, "b\u3000") + " = 1\n", key, 1, 97},
      {"quoted segments", dotted(33, "\"q.r\"") + " = 1\n", key, 1, 193},
      {"literal segments", dotted(33, "'q'") + " = 1\n", key, 1, 129},
      {"one quoted segment holding dots", "\"" + dotted(100) + "\" = 1\n", ""},
      {"keys inside inline tables add up", "x = { y = 1, " + dotted(32) + " = 2 }\n", key, 1, 76},
      {"inline tables inside arrays", "x = [ [ { " + dotted(32) + " = 1 } ] ]\n", key, 1, 73},
      {"nested inline tables", "x.y = { z = { " + dotted(30) + " = 1 } }\n", key, 1, 73},
      {"31 levels in an inline table", "x = { " + dotted(31) + " = 2 }\n", ""},
      {"a key after a multi-line array", "x = [\n  1.5,\n  \"]\",\n]\n" + dotted(33) + " = 1\n", key, 5, 65},
      {"dots in values, strings and comments",
       "x = \"" + dotted(50) + "\" # " + dotted(50) + "\ny = '" + dotted(50) + "'\nz = 1.5\n", ""},
      {"key-like lines inside multi-line strings",
       "x = \"\"\"\n" + dotted(50) + " = 1\n\\\"\"\"\n\"\"\"\"\ny = '''\n[" + dotted(50) + "]\n'''''\n", ""},
      {"a key after a multi-line string", "x = '''a\nb'''\n" + dotted(33) + " = 1\n", key, 3, 65},
  };
  // Cases with an empty message only need to lack any depth complaint; they may still fail for
  // other reasons.
  for (const auto& c : cases) {
    const std::string report = toml_failure(c.text);
    if (c.message.empty()) {
      EXPECT_EQ(report.find("deeper than"), std::string::npos) << c.name << "\n" << report;
      continue;
    }
    // The header with the expected place must open the report.
    EXPECT_EQ(report.rfind(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column), 0), 0u)
        << c.name << "\n" << report;
    EXPECT_EQ(last_line(report), c.message) << c.name;
  }
}

// Files that ended the process with a stack overflow: 150,000 levels in 300 KB.
TEST(ConfigToml, VeryDeepKeysAreAReportNotACrash) {
  for (const std::string& text : {"[x." + dotted(150000) + "]\n", "x." + dotted(150000) + " = 1\n",
                                  "[[" + dotted(150000) + "]]\n", "x = { " + dotted(150000) + " = 1 }\n"}) {
    const std::string report = toml_failure(text);
    EXPECT_EQ(report.rfind("TOML parse error at line 1, column ", 0), 0u) << report.substr(0, 200);
    EXPECT_NE(last_line(report).find("deeper than 32 levels"), std::string::npos) << last_line(report);
  }
}

TEST(ConfigToml, SecretsNeverAppearInMessages) {
  // The password is set but admin_user is missing; the report must name only the missing key and
  // never echo the password value.
  const std::string report = toml_failure("[cgp]\nhost = \"h\"\nport = 1\nadmin_pass = \"hunter2\"\n");
  EXPECT_EQ(last_line(report), "missing field `admin_user`");
  EXPECT_EQ(report.find("hunter2"), std::string::npos);
}

// ------------------------------------------------------------------------------------
// load_config: the file around the parser.

TEST(LoadConfig, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempDir dir;
  // A missing file yields the default Config rather than an error, and loading must not create the
  // file.
  EXPECT_EQ(load_config(dir / "absent.toml"), Config{});
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.toml"));
}

// Three failures at different stages: a type error while parsing TOML, a file that is not valid
// UTF-8 and fails while reading, and a directory given as the path, which also fails while
// reading.
TEST(LoadConfig, FailuresCarryTheirContextChain) {
  test::TempDir dir;
  test::write_file(dir / "bad.toml", "[cgp]\nport = \"x\"\n");
  test::write_file(dir / "latin1.toml", "[log]\nlevel = \"caf\xe9\"\n");
  std::filesystem::create_directory(dir / "conf.d");
  struct Case {
    std::filesystem::path path;
    std::vector<std::string> chain_head;
    // The full text of the deepest layer, which for a parse error is the whole multi-line report.
    std::string innermost;
  };
  const std::vector<Case> cases = {
      {dir / "bad.toml", {"load config " + (dir / "bad.toml").string(), "parse TOML config"},
       "TOML parse error at line 2, column 8\n  |\n2 | port = \"x\"\n  |        ^^^\n"
       "invalid type: string \"x\", expected u16"},
      {dir / "latin1.toml", {"load config " + (dir / "latin1.toml").string(), "read config " + (dir / "latin1.toml").string()},
       "stream did not contain valid UTF-8"},
      {dir / "conf.d", {"load config " + (dir / "conf.d").string(), "read config " + (dir / "conf.d").string()},
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    try {
      load_config(c.path);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const Error& e) {
      // ASSERT stops the case before indexing when the chain does not have exactly three layers.
      ASSERT_EQ(e.chain().size(), 3u) << e.render();
      EXPECT_EQ(e.chain()[0], c.chain_head[0]);
      EXPECT_EQ(e.chain()[1], c.chain_head[1]);
      EXPECT_EQ(e.chain()[2], c.innermost);
    }
  }
}

TEST(LoadConfig, RelativePathIsShownAsGiven) {
  test::TempDir dir;
  test::write_file(dir / "q.toml", "[web]\n");
  const auto saved = std::filesystem::current_path();
  // Changing the working directory lets "q.toml" resolve, and the first chain layer must show the
  // path exactly as passed.
  std::filesystem::current_path(dir.path());
  try {
    load_config("q.toml");
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "load config q.toml");
  }
  // Restored so later tests see the original working directory.
  std::filesystem::current_path(saved);
}

#ifndef _WIN32
// Runs the built program in the temp directory and checks the whole stderr: exit code 1, the chain
// under "Caused by:" numbered from 0, and the multi-line report indented to line up after the
// number.
TEST(LoadConfig, BrokenConfigEndsTheProgramWithTheReport) {
  test::TempDir dir;
  test::write_file(dir / "quillon.toml", "[cgp]\nhost = \"h\"\nport = 70000\n");
  // Takes the argument list and the working directory, so the relative --config path is found
  // there.
  auto result = test::run_process({test::quillon_binary().string(), "--config", "quillon.toml"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: load config quillon.toml\n"
            "\n"
            "Caused by:\n"
            "    0: parse TOML config\n"
            "    1: TOML parse error at line 3, column 8\n"
            "         |\n"
            "       3 | port = 70000\n"
            "         |        ^^^^^\n"
            "       invalid value: integer `70000`, expected u16\n");
  // Nothing goes to stdout when loading fails.
  EXPECT_EQ(result.out, "");
}
#endif

// ------------------------------------------------------------------------------------
// JSON form.

struct JsonAccepted {
  std::string name;
  std::string text;
  // Applied to a default Config; nullptr means the JSON must read as the defaults.
  Edit expected;
};

// JSON accepts objects or positional arrays, null for optional members, and skips unknown members
// wherever they sit; a key repeated inside an unknown member ("a" twice under "q") is skipped too,
// while repeats of known fields are refused below.
TEST(ConfigJson, AcceptedDocumentsMapOntoTheModel) {
  const std::vector<JsonAccepted> cases = {
      {"empty object", "{}", nullptr},
      {"whitespace everywhere", " \t\r\n{ \"db\" : { \"path\" : \"d\" } }\n ", [](Config& c) { c.db.path = "d"; }},
      {"cloudflare null", "{\"cloudflare\":null}", nullptr},
      {"cloudflare present", "{\"cloudflare\":{\"zone_id\":\"z\",\"api_token\":\"t\"}}",
       [](Config& c) { c.cloudflare = CloudflareConfig{"t", "z"}; }},
      {"subject_prefix null and events missing",
       R"({"smtp":{"enabled":true,"host":"h","port":25,"helo":"e","from":"f","recipients":[],"subject_prefix":null}})",
       [](Config& c) {
         // Aggregate order: enabled, host, port, helo, from, recipients, subject_prefix, events;
         // the empty {} leaves the default toggles.
         c.smtp = SmtpConfig{true, "h", 25, "e", "f", {}, std::nullopt, {}};
       }},
      {"subject_prefix missing, events partial",
       R"({"smtp":{"enabled":false,"host":"h","port":25,"helo":"e","from":"f","recipients":["a","b"],"events":{"no_dns":false}}})",
       [](Config& c) {
         c.smtp = SmtpConfig{false, "h", 25, "e", "f", {"a", "b"}, std::nullopt, {}};
         c.smtp.events.no_dns = false;
       }},
      {"empty events", R"({"smtp":{"enabled":false,"host":"h","port":25,"helo":"e","from":"f","recipients":[],"events":{}}})",
       [](Config& c) { c.smtp = SmtpConfig{false, "h", 25, "e", "f", {}, std::nullopt, {}}; }},
      {"empty policy", "{\"policy\":{}}", nullptr},
      {"unknown members anywhere", R"({"x":{"y":[1,{"z":null}]},"db":{"path":"p","q":{"a":1,"a":2}}})",
       [](Config& c) { c.db.path = "p"; }},
      {"config as array stopping early", R"([["h",1,"u","p"],["d"]])",
       [](Config& c) {
         // A top-level array fills Config's fields in declared order, cgp then db here, and may
         // stop early.
         c.cgp = {"h", 1, "u", "p"};
         c.db.path = "d";
       }},
      {"smtp array of seven with null prefix", R"({"smtp":[true,"h",2,"e","f",[],null]})",
       [](Config& c) { c.smtp = SmtpConfig{true, "h", 2, "e", "f", {}, std::nullopt, {}}; }},
      {"policy array stopping anywhere", R"({"policy":["allow_all_except"]})",
       [](Config& c) { c.policy.mode = PolicyMode::AllowAllExcept; }},
      {"minus zero is the integer zero", R"({"cgp":{"host":"h","port":-0,"admin_user":"u","admin_pass":"p"}})",
       [](Config& c) { c.cgp = {"h", 0, "u", "p"}; }},
      {"integer extremes",
       R"({"renewal":{"enabled":true,"interval_seconds":18446744073709551615,"threshold_days":-9223372036854775808}})",
       [](Config& c) { c.renewal = {true, UINT64_MAX, INT64_MIN}; }},
      {"escapes and non-ASCII", R"({"web":{"enabled":false,"addr":"\u00e9\ud83d\ude00\"\\\/"}})",
       [](Config& c) { c.web.addr = "\xC3\xA9\xF0\x9F\x98\x80\"\\/"; }},
      {"local_ips", R"({"policy":{"local_ips":["::ffff:10.0.0.1","2001:DB8::1"]}})",
       [](Config& c) { c.policy.local_ips = {*parse_ip("::ffff:10.0.0.1"), *parse_ip("2001:db8::1")}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Same expected-value scheme as the TOML cases, through the JSON reader.
      EXPECT_EQ(parse_config_json(c.text), defaults_with(c.expected));
    } catch (const Error& e) {
      ADD_FAILURE() << e.render();
    }
  }
}

struct JsonRefused {
  std::string text;
  std::string error;  // the error's text: path, message, position
  // Only malformed JSON sets Syntax; the default covers values of the wrong type, range or shape.
  json::ErrorCategory category = json::ErrorCategory::Data;
};

// The column is the 1-based byte where the reader stood when it failed: the last byte of the bad
// value, or the closing '}' for a missing field. In {"cgp":{"host":"h","port":1,"admin_user":"u"}}
// that brace is byte 45.
TEST(ConfigJson, RefusedDocumentsGivePathMessageAndPosition) {
  using json::ErrorCategory;
  // The six required smtp members, reused to reach the events table in the last case.
  const std::string smtp6 = R"("enabled":true,"host":"h","port":25,"helo":"e","from":"f","recipients":[])";
  const std::vector<JsonRefused> cases = {
      {R"({"cgp":{"host":"h","port":70000}})", "cgp.port: invalid value: integer `70000`, expected u16 at line 1 column 31"},
      {R"({"cgp":{"port":65536}})", "cgp.port: invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {R"({"cgp":{"port":-1}})", "cgp.port: invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {R"({"cgp":{"port":"25"}})", "cgp.port: invalid type: string \"25\", expected u16 at line 1 column 19"},
      {R"({"cgp":{"port":25.0}})", "cgp.port: invalid type: floating point `25.0`, expected u16 at line 1 column 19"},
      {R"({"cgp":{"port":null}})", "cgp.port: invalid type: null, expected u16 at line 1 column 19"},
      {R"({"cgp":{"host":"h","port":1,"admin_user":"u"}})", "cgp: missing field `admin_pass` at line 1 column 45"},
      {R"({"smtp":{"enabled":true,"host":"h","port":25,"recipients":[]}})",
       "smtp: missing field `helo` at line 1 column 61"},
      {"{\"db\":{\"path\":\"a\",\n\"path\":\"b\"}}", "db: duplicate field `path` at line 2 column 6"},
      {R"({"db":{"path":"a"},"db":{"path":"b"}})", "duplicate field `db` at line 1 column 23"},
      {R"({"policy":{"mode":"AllowAllExcept"}})",
       "policy.mode: unknown variant `AllowAllExcept`, expected `allow_all_except` or `deny_all_except` at line 1 column 34"},
      {R"({"policy":{"mode":{"allow_all_except":null}}})",
       "policy.mode: invalid type: map, expected variant identifier at line 1 column 18"},
      {R"({"policy":{"mode":3}})", "policy.mode: invalid type: integer `3`, expected variant identifier at line 1 column 19"},
      {R"({"policy":{"local_ips":["10.0.0.1","::1/128"]}})",
       "policy.local_ips[1]: invalid IP address syntax at line 1 column 44"},
      {R"({"policy":{"local_ips":[7]}})", "policy.local_ips[0]: invalid type: integer `7`, expected IP address at line 1 column 25"},
      {R"({"policy":{"list":"a"}})", "policy.list: invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"smtp":{"subject_prefix":5}})", "smtp.subject_prefix: invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"renewal":{"enabled":true,"interval_seconds":-1,"threshold_days":0}})",
       "renewal.interval_seconds: invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"renewal":{"enabled":true,"interval_seconds":1,"threshold_days":9223372036854775808}})",
       "renewal.threshold_days: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 84"},
      {R"({"web":null})", "web: invalid type: null, expected struct WebConfig at line 1 column 11"},
      {R"({"web":[true]})", "web: invalid length 1, expected struct WebConfig with 2 elements at line 1 column 13"},
      {R"({"web":[true,"a",1]})", "web: trailing characters at line 1 column 18", ErrorCategory::Syntax},
      {"{\"smtp\":[" + std::string(R"(true,"h",25,"e","f",[])") + "]}",
       "smtp: invalid length 6, expected struct SmtpConfig with 8 elements at line 1 column 32"},
      {"[1]", "[0]: invalid type: integer `1`, expected struct CgpConfig at line 1 column 2"},
      {R"([["h",1,"u","p"],["d"],[".","f","l"],[],["a","b","c"],[true,1,1],[true,"h",1,"e","f",[],null],[true,"x"],null,5])",
       "trailing characters at line 1 column 111", ErrorCategory::Syntax},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {R"({"cgp":{"host":"h")", "cgp: EOF while parsing an object at line 1 column 18", ErrorCategory::Syntax},
      {R"({"cgp":{"host":})", "cgp.host: expected value at line 1 column 16", ErrorCategory::Syntax},
      {R"({} {})", "trailing characters at line 1 column 4", ErrorCategory::Syntax},
      {"{\"smtp\":{" + smtp6 + ",\"events\":{\"no_dns\":0}}}",
       "smtp.events.no_dns: invalid type: integer `0`, expected a boolean at line 1 column 103"},
  };
  // Only ConfigJsonError is caught; any other exception escapes and fails the test. what() holds
  // the path, the message and " at line L column C".
  for (const auto& c : cases) {
    try {
      parse_config_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigJsonError& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
      EXPECT_EQ(e.category(), c.category) << c.text;
    }
  }
}

// The reader is walked by hand: open the object, skip every member but "config", then hand the
// positioned reader to parse_config_json.
TEST(ConfigJson, ReadsTheConfigMemberOfALargerDocumentWithPathsFromItsRoot) {
  const std::string body = R"({"keep_password_sentinel":"********","config":{"cgp":{"port":70000}}})";
  json::Reader reader(body);
  reader.begin_object();
  try {
    while (auto key = reader.next_member()) {
      if (*key != "config") {
        reader.skip_value();
        continue;
      }
      // While this segment is alive, errors carry "config" as the root of their path, hence
      // "config.cgp.port".
      json::Reader::PathSegment segment(reader, "config");
      parse_config_json(reader);
    }
    FAIL() << "accepted";
  } catch (const ConfigJsonError& e) {
    EXPECT_EQ(e.path(), "config.cgp.port");
    EXPECT_EQ(e.bare_message(), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(e.line(), 1u);
    // Column 66 counts from the start of the whole body, not from where the config member begins.
    EXPECT_EQ(e.column(), 66u);
  }
}

TEST(ConfigJson, WriterEmitsOneCompactLineInDeclaredOrder) {
  Config c;
  // Reset so the output shows "subject_prefix":null.
  c.smtp.subject_prefix.reset();
  c.policy.local_ips = {*parse_ip("::ffff:192.0.2.1"), *parse_ip("2001:db8:0:0:1:0:0:1")};
  c.renewal.threshold_days = -3;
  c.web.addr = "a\"b\\c\n\x01\xC3\xA9";
  EXPECT_EQ(config_to_json(c),
            R"({"cgp":{"host":"localhost","port":106,"admin_user":"postmaster@localhost","admin_pass":""},)"
            R"("db":{"path":"quillon.sqlite"},"log":{"dir":".","file":"quillon.log","level":"info"},)"
            R"("policy":{"mode":"deny_all_except","list":[],"local_ips":["::ffff:192.0.2.1","2001:db8::1:0:0:1"],"auto_disable":false},)"
            R"("acme":{"directory_url":"https://acme-staging-v02.api.letsencrypt.org/directory","contact_email":"admin@example.com","http01_dir":"./acme-challenges"},)"
            R"("renewal":{"enabled":true,"interval_seconds":86400,"threshold_days":-3},)"
            R"("smtp":{"enabled":false,"host":"localhost","port":25,"helo":"quillon","from":"quillon@localhost","recipients":[],"subject_prefix":null,)"
            R"("events":{"issuance_failed":true,"sans_shrunk":true,"no_dns":true,"not_local":true}},)"
            R"("web":{"enabled":false,"addr":"a\"b\\c\n\u0001)"
            "\xC3\xA9"
            R"("},"cloudflare":null})");
}

// ------------------------------------------------------------------------------------
// Round trips through both forms.

std::vector<Config> varied_configs() {
  // Three configs: the defaults, one with every section changed, and one with lists, an empty
  // prefix and empty Cloudflare strings.
  std::vector<Config> out;
  out.emplace_back();  // defaults: subject prefix set, no cloudflare
  {
    Config c;
    // Port 0 and a password holding a quote, an apostrophe, a backslash, a tab and a newline test
    // both writers' escaping.
    c.cgp = {"mail.example.com", 0, "postmaster@mail.example.com", "p\"a's\\s\tw\nd"};
    c.db.path = "C:\\ProgramData\\Quillon\\quillon.sqlite";
    c.log = {"D:\\logs\\quillon", "", "quillon=debug,warn"};
    c.policy = {PolicyMode::AllowAllExcept, {"a.example"}, {*parse_ip("::1")}, true};
    c.acme = {"https://acme-v02.api.letsencrypt.org/directory", "ops@example.com", "C:\\inetpub\\wwwroot\\.well-known\\acme-challenge"};
    // Written as max minus one because the literal 9223372036854775808 does not fit a signed
    // 64-bit integer.
    c.renewal = {false, 0, -9223372036854775807 - 1};
    // The four event toggles in order: issuance_failed, sans_shrunk, no_dns, not_local.
    c.smtp = {true, "smtp.example", 65535, "h\xC3\xA9lo", "Quillon <q@example>", {"one@example"}, std::nullopt, {false, true, false, true}};
    c.web = {true, "[::1]:8765"};
    c.cloudflare = CloudflareConfig{"tok'en\"\\", "zone\x7f"};
    out.push_back(c);
  }
  {
    Config c;
    c.policy.list = {"a.example", "b.example"};
    c.policy.local_ips = {*parse_ip("10.0.0.1"), *parse_ip("2001:db8::ff00:42:8329"), *parse_ip("::ffff:10.0.0.1"),
                          *parse_ip("1:0:0:1:0:0:0:1"), *parse_ip("::")};
    c.smtp.recipients = {"x@example", "y@example"};
    c.smtp.subject_prefix = "";
    // The largest interval the TOML writer accepts; one more is refused in the serialise-error
    // test.
    c.renewal.interval_seconds = 9223372036854775807ull;
    c.web.addr = "not an address";
    // Non-ASCII text with an apostrophe, a quote and a control byte, to exercise string escaping.
    c.log.level = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x92 '\"\x1b";
    // Present with empty strings must read back as present, not as absent.
    c.cloudflare = CloudflareConfig{"", ""};
    out.push_back(c);
  }
  return out;
}

TEST(ConfigRoundTrip, TomlTextReadsBackAsTheSameConfig) {
  for (const auto& c : varied_configs()) {
    // Written and parsed back; the text is printed with any failure.
    const std::string text = config_to_toml(c);
    try {
      EXPECT_EQ(parse_config_toml(text), c) << text;
    } catch (const Error& e) {
      ADD_FAILURE() << e.render() << "\n" << text;
    }
  }
}

TEST(ConfigRoundTrip, JsonTextReadsBackAsTheSameConfig) {
  for (const auto& c : varied_configs()) {
    const std::string text = config_to_json(c);
    // Comparing the Config alone would not catch a change in the JSON text itself.
    EXPECT_EQ(parse_config_json(text), c) << text;
    // And the writer's order wins over the input's.
    EXPECT_EQ(config_to_json(parse_config_json(text)), text);
  }
}

// ------------------------------------------------------------------------------------
// The TOML writer's layout.

TEST(ConfigTomlWriter, WritesTheFixedLayout) {
  // Shows the layout rules for these values: sections in fixed order separated by one blank line,
  // events as a [smtp.events] subtable, no subject_prefix line when it is absent, and [cloudflare]
  // only when set. A backslash path with no apostrophe is written as a literal string, while a
  // value with quote, apostrophe and backslash uses an escaped basic string, and the tab stays
  // raw.
  Config c;
  c.policy.list = {"a.example"};
  c.policy.local_ips = {*parse_ip("10.0.0.1"), *parse_ip("2001:db8::1")};
  c.acme.http01_dir = "C:\\inetpub\\challenges";
  c.smtp.subject_prefix.reset();
  c.smtp.recipients = {"it's@example"};
  c.cloudflare = CloudflareConfig{"t", "z"};
  c.log.level = "tab\there";
  c.log.file = "q\"uote'and\\back";
  EXPECT_EQ(config_to_toml(c),
            "[cgp]\n"
            "host = \"localhost\"\n"
            "port = 106\n"
            "admin_user = \"postmaster@localhost\"\n"
            "admin_pass = \"\"\n"
            "\n"
            "[db]\n"
            "path = \"quillon.sqlite\"\n"
            "\n"
            "[log]\n"
            "dir = \".\"\n"
            "file = \"q\\\"uote'and\\\\back\"\n"
            "level = \"tab\there\"\n"
            "\n"
            "[policy]\n"
            "mode = \"deny_all_except\"\n"
            "list = [\"a.example\"]\n"
            "local_ips = [\n"
            "    \"10.0.0.1\",\n"
            "    \"2001:db8::1\",\n"
            "]\n"
            "auto_disable = false\n"
            "\n"
            "[acme]\n"
            "directory_url = \"https://acme-staging-v02.api.letsencrypt.org/directory\"\n"
            "contact_email = \"admin@example.com\"\n"
            "http01_dir = 'C:\\inetpub\\challenges'\n"
            "\n"
            "[renewal]\n"
            "enabled = true\n"
            "interval_seconds = 86400\n"
            "threshold_days = 30\n"
            "\n"
            "[smtp]\n"
            "enabled = false\n"
            "host = \"localhost\"\n"
            "port = 25\n"
            "helo = \"quillon\"\n"
            "from = \"quillon@localhost\"\n"
            "recipients = [\"it's@example\"]\n"
            "\n"
            "[smtp.events]\n"
            "issuance_failed = true\n"
            "sans_shrunk = true\n"
            "no_dns = true\n"
            "not_local = true\n"
            "\n"
            "[web]\n"
            "enabled = false\n"
            "addr = \"127.0.0.1:8765\"\n"
            "\n"
            "[cloudflare]\n"
            "api_token = \"t\"\n"
            "zone_id = \"z\"\n");
}

TEST(ConfigTomlWriter, ReadingAFileBackDropsCommentsAndUnknownKeysAndFillsSections) {
  const Config c = parse_config_toml(
      "# operator notes\n[web]\naddr = \"0.0.0.0:1\"  # public\nenabled = true\nfuture = 1\n[db]\npath = \"x\"\n");
  const std::string text = config_to_toml(c);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("future"), std::string::npos);
  // web keys come back in the writer's order, not the order they had in the file.
  EXPECT_NE(text.find("[web]\nenabled = true\naddr = \"0.0.0.0:1\"\n"), std::string::npos);
  EXPECT_NE(text.find("subject_prefix = \"[quillon]\"\n"), std::string::npos);  // smtp was missing: default prefix
  EXPECT_EQ(text.find("[cloudflare]"), std::string::npos);
  EXPECT_LT(text.find("[cgp]"), text.find("[db]"));
  EXPECT_EQ(text.back(), '\n');
  // The text ends with exactly one newline.
  EXPECT_NE(text.substr(text.size() - 2), "\n\n");
}

TEST(ConfigTomlWriter, IntervalBeyondTomlIntegersIsASerialiseError) {
  Config c;
  // 2^63 exceeds the signed 64-bit range of TOML integers, so writing throws ConfigWriteError of
  // kind Serialise.
  c.renewal.interval_seconds = 9223372036854775808ull;
  try {
    config_to_toml(c);
    FAIL() << "written";
  } catch (const ConfigWriteError& e) {
    EXPECT_EQ(e.kind(), ConfigWriteError::Kind::Serialise);
    EXPECT_STREQ(e.what(), "out-of-range value for u64 type");
  }
}

// ------------------------------------------------------------------------------------
// The file write-back.

#ifndef _WIN32
mode_t mode_of(const std::filesystem::path& p) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

size_t entries_in(const std::filesystem::path& dir) {
  // Counts directory entries, to catch temporary files left behind.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(WriteConfigFile, NewFileIsOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  // With umask 0 the requested mode is used unmasked, so an owner-only result must come from the
  // writer itself.
  const mode_t saved = ::umask(0);
  Config c;
  c.cgp.admin_pass = "secret";
  write_config_file(c, dir / "quillon.toml");
  // umask returns the previous mask, which must still be 0, so the writer did not change it.
  EXPECT_EQ(::umask(saved), 0u);  // the process umask is left alone
  EXPECT_EQ(mode_of(dir / "quillon.toml"), 0600u);
  EXPECT_EQ(test::read_file(dir / "quillon.toml"), config_to_toml(c));
  EXPECT_EQ(load_config(dir / "quillon.toml"), c);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind
}

TEST(WriteConfigFile, ReplacedFileKeepsItsModeAndSymlinksKeepPointingAtIt) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "etc");
  test::write_file(dir / "etc" / "real.toml", "# old\n");
  ASSERT_EQ(::chmod((dir / "etc" / "real.toml").c_str(), 0640), 0);
  // A relative link, resolved from the link's directory, to etc/real.toml.
  std::filesystem::create_symlink("etc/real.toml", dir / "quillon.toml");
  Config c;
  c.web.enabled = true;
  write_config_file(c, dir / "quillon.toml");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "quillon.toml"));
  EXPECT_EQ(mode_of(dir / "etc" / "real.toml"), 0640u);
  EXPECT_EQ(test::read_file(dir / "etc" / "real.toml"), config_to_toml(c));
  // Only the target file sits in etc afterwards: no temporary file left next to it.
  EXPECT_EQ(entries_in(dir / "etc"), 1u);
}

TEST(WriteConfigFile, ReadOnlyFileIsRefusedAndKeptAsItWas) {
  test::TempDir dir;
  const auto path = dir / "quillon.toml";
  test::write_file(path, "# locked\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root writes whatever the mode says: the save is tried by an ordinary account that owns
  // the directory and the file.
  const uid_t nobody = 65534;
  // Root writes whatever the mode says, so as root the test hands the directory and file to uid
  // 65534 and drops to it in the child.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  }
  // Forking confines the privilege drop to the child, which reports through _exit codes: 0
  // replaced, 1 the expected permission error, 2 any other error, 3 failure to drop privileges.
  // _exit skips the child's destructors and exit handlers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Supplementary groups and the gid must be dropped before setuid, which would remove the right
    // to change them.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    try {
      write_config_file(Config{}, path);
      ::_exit(0);
    } catch (const ConfigWriteError& e) {
      const bool denied = e.kind() == ConfigWriteError::Kind::Write &&
                          std::string(e.what()) == "Permission denied (os error 13)";
      ::_exit(denied ? 1 : 2);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here rather than being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: replaced, 2: another error, 3: could not drop privileges";
  // Content, mode and directory entries must all be as they were before the refused save.
  EXPECT_EQ(test::read_file(path), "# locked\n");
  EXPECT_EQ(mode_of(path), 0444u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteConfigFile, FailuresLeaveTheOldFileAndCreateNothing) {
  test::TempDir dir;
  // A directory that does not exist: a Write error, nothing created.
  try {
    write_config_file(Config{}, dir / "missing" / "quillon.toml");
    ADD_FAILURE() << "written";
  } catch (const ConfigWriteError& e) {
    EXPECT_EQ(e.kind(), ConfigWriteError::Kind::Write);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // The failed write must leave the temporary directory empty.
  EXPECT_EQ(entries_in(dir.path()), 0u);

  // A configuration that cannot be written: the old file stays as it was.
  test::write_file(dir / "quillon.toml", "# keep me\n");
  Config c;
  // UINT64_MAX cannot be written as a TOML integer, so serialisation fails before the file is
  // touched.
  c.renewal.interval_seconds = UINT64_MAX;
  try {
    write_config_file(c, dir / "quillon.toml");
    ADD_FAILURE() << "written";
  } catch (const ConfigWriteError& e) {
    EXPECT_EQ(e.kind(), ConfigWriteError::Kind::Serialise);
  }
  EXPECT_EQ(test::read_file(dir / "quillon.toml"), "# keep me\n");
  // The old file is the only entry: no temporary file remains.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}
#endif

}  // namespace
}  // namespace quillon
