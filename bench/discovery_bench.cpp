// Full discovery over 10,000 domains with three names each, against the fake CLI server
// over loopback, with a resolver backed by a map loaded from a hosts-format file; and the
// floor under it: the CLI round trips, name lookups, store statements and certificate
// parses that the pass cannot avoid, each measured alone with no other processing.
//
// The fake answers every GETDOMAINEFFECTIVESETTINGS with one canned settings block (its
// per-domain table is a linear list, which would cost more than the client being measured),
// so the three names of a domain are the domain and two aliases shared by all domains.
//
// Counters are per domain, in microseconds. The discovery run reports its resolver time
// (measured around each call), SQLite time (statement run times from SQLite's own profile
// hook, prepares not included) and the rest (CLI waits, parsing, certificate decoding).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "app_state.hpp"
#include "base64.hpp"
#include "cert_factory.hpp"
#include "certinfo.hpp"
#include "cgp_cli.hpp"
#include "db.hpp"
#include "test_support.hpp"
#include "discovery.hpp"
#include "fakes/fake_cgp.hpp"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;
using test::CgpFault;
using test::FakeCgpServer;

constexpr int kDomains = 10'000;
constexpr const char* kLocal = "192.0.2.10";

std::string domain_name(int i) { return "d" + std::to_string(i) + ".bench.example"; }

using HostsMap = std::unordered_map<std::string, std::vector<IpAddr>>;

// "address name name ...", "#" comments, blank lines skipped.
HostsMap load_hosts(const std::filesystem::path& path) {
  HostsMap map;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    auto ip = parse_ip(address);
    if (!ip) continue;
    while (words >> name) map[name].push_back(*ip);
  }
  return map;
}

// Everything the runs share, built once.
struct Fixture {
  quillon::test::TempDir dir;
  FakeCgpServer fake;
  HostsMap hosts;
  std::string cert_der;
  std::string settings_block;
  DomainRecord full_row;  // the row discovery writes for a domain, built once

  Fixture() {
    test::CertRequest request;
    request.common_name = "*.bench.example";
    request.dns_names = {"*.bench.example", "bench.example"};
    std::string pem = test::make_cert_pem(request);
    cert_der = test::pem_to_der(pem);
    settings_block =
        "{CertificateType=Enabled;DomainAliases=(www.alias.bench.example,mail.alias.bench.example);"
        "SecureCertificate=\"" +
        base64_encode(std::string_view(cert_der)) + "\";}";

    full_row =
        record_from_settings("d0.bench.example", parse_dict(settings_block, kDictKeysLimit), std::nullopt)
            .first;

    std::ofstream hosts_file(dir / "hosts");
    hosts_file << "# bench hosts\n" << kLocal << " mail.bench.example\n";
    hosts_file << kLocal << " www.alias.bench.example mail.alias.bench.example\n";
    for (int i = 0; i < kDomains; ++i) hosts_file << kLocal << ' ' << domain_name(i) << '\n';
    hosts_file.close();
    hosts = load_hosts(dir / "hosts");

    std::string listing = "(";
    for (int i = 0; i < kDomains; ++i) {
      if (i > 0) listing += ',';
      listing += domain_name(i);
    }
    listing += ')';
    fake.set_server_setting("DomainName", "mail.bench.example");
    fake.fault("LISTDOMAINS", CgpFault::lines({"200 data follow", listing}), FakeCgpServer::kAlways);
    fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 data follow", settings_block}),
               FakeCgpServer::kAlways);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int profile_hook(unsigned type, void* ctx, void*, void* x) {
  if (type == SQLITE_TRACE_PROFILE) *static_cast<uint64_t*>(ctx) += *static_cast<sqlite3_int64*>(x);
  return 0;
}

void BM_DiscoverAll(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = std::make_shared<Store>(open_store((f.dir / "discover.sqlite").string()));
  PolicyConfig policy;
  policy.mode = PolicyMode::AllowAllExcept;
  policy.local_ips = {*parse_ip(kLocal)};
  uint64_t resolve_ns = 0, sqlite_ns = 0, wall_ns = 0;
  NameResolver resolver = [&](std::string_view host) -> Task<std::vector<IpAddr>> {
    auto start = Clock::now();
    auto it = f.hosts.find(std::string(host));
    std::vector<IpAddr> out = it == f.hosts.end() ? std::vector<IpAddr>{} : it->second;
    resolve_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    co_return out;
  };
  for (auto _ : state) {
    Runtime rt;
    auto start = Clock::now();
    auto summary = rt.block_on([&]() -> Task<DiscoverySummary> {
      CliSession session = co_await CliSession::connect(f.fake.config());
      DiscoverySummary s;
      {
        Store::Locked locked = co_await store->lock();
        sqlite3_trace_v2(locked.conn().get(), SQLITE_TRACE_PROFILE, profile_hook, &sqlite_ns);
        s = co_await discover_all(session, locked, policy, resolver);
        sqlite3_trace_v2(locked.conn().get(), 0, nullptr, nullptr);
      }
      co_await CliSession::quit(std::move(session));
      co_return s;
    }());
    wall_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // Every scripted domain is one to take over: any other outcome is a wrong result.
    if (summary.total != kDomains || summary.active != kDomains || !summary.errors.empty())
      state.SkipWithError(("unexpected summary: " + discovery_summary_text(summary)).c_str());
  }
  double runs = static_cast<double>(state.iterations());
  double per = runs * kDomains * 1000.0;
  state.counters["us_per_domain"] = wall_ns / per;
  state.counters["resolve_us_per_domain"] = resolve_ns / per;
  state.counters["sqlite_us_per_domain"] = sqlite_ns / per;
  state.counters["cli_and_rest_us_per_domain"] = (wall_ns - resolve_ns - sqlite_ns) / per;
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_DiscoverAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The floor, one part at a time.

// Microseconds per domain: the iteration's real time spread over the domains.
benchmark::Counter per_domain_time() {
  return benchmark::Counter(kDomains * 1e-6,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One settings round trip per domain, the reply read but not parsed.
void BM_Floor_CliRoundTrips(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Runtime rt;
    rt.block_on([&]() -> Task<void> {
      CliSession session = co_await CliSession::connect(f.fake.config());
      co_await session.command("LISTDOMAINS");
      for (int i = 0; i < kDomains; ++i) {
        CliReply reply = co_await session.command("GETDOMAINEFFECTIVESETTINGS " + domain_name(i));
        benchmark::DoNotOptimize(reply);
      }
      co_await CliSession::quit(std::move(session));
    }());
  }
  state.counters["us_per_domain"] = per_domain_time();
}
BENCHMARK(BM_Floor_CliRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three map lookups per domain.
void BM_Floor_Lookups(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> names;
  for (int i = 0; i < kDomains; ++i) {
    names.push_back(domain_name(i));
    names.push_back("www.alias.bench.example");
    names.push_back("mail.alias.bench.example");
  }
  for (auto _ : state) {
    for (const auto& n : names) {
      auto it = f.hosts.find(n);
      benchmark::DoNotOptimize(it);
    }
  }
  state.counters["us_per_domain"] = per_domain_time();
}
BENCHMARK(BM_Floor_Lookups)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per domain: read the row, write it (with the certificate columns discovery fills), write
// the log row; each prepared anew, each write its own transaction. Then the prune's read.
void BM_Floor_Statements(benchmark::State& state) {
  Fixture& f = fixture();
  auto conn = open_store((f.dir / "floor.sqlite").string());
  for (auto _ : state) {
    for (int i = 0; i < kDomains; ++i) {
      std::string name = domain_name(i);
      benchmark::DoNotOptimize(get_domain(conn, name));
      f.full_row.domain = name;
      upsert_domain(conn, f.full_row);
      log_event(conn, name, "discover",
                std::string("cert=Active eligible=true sans=3 dropped=0 auto_disable=skip"));
    }
    benchmark::DoNotOptimize(list_domains(conn));
  }
  state.counters["us_per_domain"] = per_domain_time();
}
BENCHMARK(BM_Floor_Statements)->Unit(benchmark::kMillisecond)->UseRealTime();

// One certificate parse per domain.
void BM_Floor_CertParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < kDomains; ++i) benchmark::DoNotOptimize(parse_cert_der(std::string_view(f.cert_der)));
  }
  state.counters["us_per_domain"] = per_domain_time();
}
BENCHMARK(BM_Floor_CertParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// All of the above in one pass, as discovery interleaves them: per domain one settings
// round trip, one certificate parse, three lookups, the row read, the row write and the
// log row; then the prune's read and the summary row. Waiting for the server between
// store statements costs more than in the tight round-trip loop (both threads sleep).
void BM_Floor_Interleaved(benchmark::State& state) {
  Fixture& f = fixture();
  auto conn = open_store((f.dir / "floor-all.sqlite").string());
  const std::string names[2] = {"www.alias.bench.example", "mail.alias.bench.example"};
  for (auto _ : state) {
    Runtime rt;
    rt.block_on([&]() -> Task<void> {
      CliSession session = co_await CliSession::connect(f.fake.config());
      co_await session.command("GETSERVERSETTINGS");
      co_await session.command("LISTDOMAINS");
      for (int i = 0; i < kDomains; ++i) {
        std::string name = domain_name(i);
        CliReply reply = co_await session.command("GETDOMAINEFFECTIVESETTINGS " + name);
        benchmark::DoNotOptimize(reply);
        benchmark::DoNotOptimize(parse_cert_der(std::string_view(f.cert_der)));
        benchmark::DoNotOptimize(f.hosts.find(name));
        for (const auto& n : names) benchmark::DoNotOptimize(f.hosts.find(n));
        benchmark::DoNotOptimize(get_domain(conn, name));
        f.full_row.domain = name;
        upsert_domain(conn, f.full_row);
        log_event(conn, name, "discover",
                  std::string("cert=Active eligible=true sans=3 dropped=0 auto_disable=skip"));
      }
      benchmark::DoNotOptimize(list_domains(conn));
      log_event(conn, std::nullopt, "discover-eligibility", std::string("total=10000"));
      co_await CliSession::quit(std::move(session));
    }());
  }
  state.counters["us_per_domain"] = per_domain_time();
}
BENCHMARK(BM_Floor_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
