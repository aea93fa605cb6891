// The CLI grammar on a domain's settings as the mail server sends them (certificate, key
// and chain included), and command round trips against the fake server over loopback.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "fakes/fake_cgp.hpp"

namespace {

using namespace quillon;

// Returns random text from the base64 alphabet, as long as base64 of `bytes` bytes would be:
// (bytes + 2) / 3 * 4 characters, e.g. 1300 bytes gives 434 * 4 = 1736 characters. The fixed seed
// makes each run parse the same text.
std::string base64_text(std::size_t bytes, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < (bytes + 2) / 3 * 4; ++i) out += kAlphabet[rng() % 64];
  return out;
}

// Settings of one domain: a leaf (about 1.3 KB DER), an RSA-2048 key in PKCS#1, a chain
// of two certificates, and the ordinary settings around them.
std::map<std::string, std::string> domain_settings() {
  return {
      {"SecureCertificate", "\"" + base64_text(1300, 1) + "\""},
      {"PrivateSecureKey", "\"" + base64_text(1192, 2) + "\""},
      {"CAChain", "\"" + base64_text(1300, 3) + base64_text(1400, 4) + "\""},
      {"CertificateType", "Enabled"},
      {"DomainAliases", "(mail.example.com,smtp.example.com,\"imap.example.com\")"},
      {"DomainAccessModes", "All"},
      {"MailToUnknown", "Rejected"},
      {"MailboxType", "Multi"},
      {"RPOPAllowed", "Yes"},
      {"AccountsLimit", "unlimited"},
      {"DomainStorageLimit", "10G"},
      {"TrustedRelays", "(\"127.0.0.1\",\"10.0.0.0/8\")"},
      {"Signature", "\"Sent from \\\"example\\\" mail\""},
      {"WebUser", "{Skin=\"Pronto!\";Language=English;TimeZone=\"Europe/Berlin\";}"},
      {"ServerIPs", "[192.0.2.10]"},
      {"DNSRecords", "{MX=(\"10 mail.example.com\");SPF=\"v=spf1 mx -all\";}"},
  };
}

// Writes entries as "{k=v;k=v;}" in the map's sorted key order, e.g. {"A", "1"} gives "{A=1;}".
std::string dict_text(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  for (const auto& [k, v] : entries) out += k + "=" + v + ";";
  return out + "}";
}

void BM_ParseDictDomainSettings(benchmark::State& state) {
  // The text is built before the loop, so only parse_dict is timed.
  const std::string text = dict_text(domain_settings());
  for (auto _ : state) {
    auto dict = parse_dict(text, kDictKeysLimit);
    benchmark::DoNotOptimize(dict);
  }
  // Reports throughput as iterations times the input size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseDictDomainSettings);

void BM_ParseArrayDomainList(benchmark::State& state) {
  std::string text = "(";
  // Gives "(domain0.example.com,domain1.example.com,...)"; the leading comma is left out only for
  // the first name.
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + ("domain" + std::to_string(i) + ".example.com");
  text += ")";
  for (auto _ : state) {
    // The limit of 1000 equals the number of names in the list.
    auto items = parse_array(text, ParseLimit{1000, "names"});
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseArrayDomainList);

// One command and its whole reply per iteration, on one session.
void round_trips(benchmark::State& state, const std::string& command) {
  // The server and session are set up before the state loop starts, so connecting and quitting
  // fall outside the timed iterations.
  test::FakeCgpServer fake;
  fake.add_domain("example.com", domain_settings());
  Runtime rt;
  rt.block_on([&]() -> Task<void> {
    auto session = co_await CliSession::connect(fake.config());
    for (auto _ : state) {
      CliReply r = co_await session.command(command);
      benchmark::DoNotOptimize(r);
    }
    co_await CliSession::quit(std::move(session));
  }());
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripNoop(benchmark::State& state) { round_trips(state, "NOOP"); }
// Real time, since each iteration mostly waits on the server thread over loopback.
BENCHMARK(BM_RoundTripNoop)->UseRealTime();

void BM_RoundTripDomainSettings(benchmark::State& state) {
  // This reply carries the certificate, key and chain text, so it compares with NOOP as a large
  // reply against an empty one.
  round_trips(state, "GETDOMAINEFFECTIVESETTINGS example.com");
}
BENCHMARK(BM_RoundTripDomainSettings)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
