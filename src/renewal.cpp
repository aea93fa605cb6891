#include "renewal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base64.hpp"
#include "certinfo.hpp"
#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "db.hpp"
#include "discovery.hpp"
#include "error.hpp"
#include "install.hpp"
#include "ipaddr.hpp"
#include "logging.hpp"
#include "openssl_ptr.hpp"
#include "path_text.hpp"
#include "policy.hpp"
#include "utf8.hpp"

namespace quillon {

std::string renew_summary(const RenewOutcome& outcome) {
  std::string text = fmt::format("fp={} sans={}", outcome.fingerprint, fmt::join(outcome.sans, ","));
  if (!outcome.dropped.empty()) {
    text += " dropped=";
    for (std::size_t i = 0; i < outcome.dropped.size(); ++i) {
      if (i > 0) text += ',';
      text += outcome.dropped[i].name;
    }
  }
  return text;
}

// ---------------------------------------------------------------- one domain

SplitChain split_pem_chain(std::string_view pem) {
  std::vector<std::string> blocks;
  std::string current;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    const std::size_t lf = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? pem.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    current += line;
    current += '\n';
    if (line.starts_with("-----END")) blocks.push_back(std::exchange(current, {}));
  }
  SplitChain split;
  if (!blocks.empty()) split.leaf = std::move(blocks.front());
  if (blocks.size() > 1) {
    std::string chain;
    for (std::size_t i = 1; i < blocks.size(); ++i) chain += blocks[i];
    split.chain = std::move(chain);
  }
  return split;
}

namespace {

// "name:reason,name:reason"
std::string dropped_text(const std::vector<DroppedName>& dropped) {
  std::string text;
  for (const auto& d : dropped) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}:{}", d.name, to_text(d.reason));
  }
  return text;
}

// ---- What the CA handed back, checked before the mail server sees any of it.

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The DER of one block of split_pem_chain: blank lines, the BEGIN line, base64 lines, the
// END line and nothing else; nullopt for anything else. The installer keeps every line
// without "-----" as certificate text, so a stray word would reach the mail server.
std::optional<std::vector<uint8_t>> certificate_block_der(std::string_view block) {
  std::size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= block.size()) return std::nullopt;
    const std::size_t lf = block.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? block.size() : lf;
    const std::string_view line = block.substr(pos, end - pos);
    pos = end + 1;
    return trim_line_end(line);
  };
  std::optional<std::string_view> line = next_line();
  while (line && line->empty()) line = next_line();
  if (line != kCertBegin) return std::nullopt;
  std::string body;
  for (line = next_line(); line && !line->starts_with("-----"); line = next_line()) body += *line;
  if (line != kCertEnd || next_line()) return std::nullopt;
  try {
    return base64_decode(body, Base64Alphabet::Standard, true);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The certificate of one downloaded block, whole: exactly one X.509 structure.
OpensslPtr<X509> one_certificate(const std::vector<uint8_t>& der, std::size_t index) {
  const unsigned char* p = der.data();
  OpensslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) throw Error(fmt::format("chain block {} is not an X.509 certificate", index));
  const auto rest = static_cast<std::size_t>(der.data() + der.size() - p);
  if (rest != 0) throw Error(fmt::format("chain block {} has {} bytes after the certificate", index, rest));
  return cert;
}

bool key_matches(X509* leaf, std::string_view key_pem) {
  OpensslPtr<BIO> in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  OpensslPtr<EVP_PKEY> key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  EVP_PKEY* certified = X509_get0_pubkey(leaf);
  ERR_clear_error();
  return key && certified && EVP_PKEY_eq(certified, key.get()) == 1;
}

// A DNS name against the dNSName entries as written (no wildcard stands in, and the
// subject's CN never counts); an address against the iPAddress entries.
bool covers(const CertInfo& leaf, std::string_view name) {
  if (const std::optional<IpAddr> address = parse_ip(name))
    return std::find(leaf.ip_sans.begin(), leaf.ip_sans.end(), *address) != leaf.ip_sans.end();
  return std::any_of(leaf.sans.begin(), leaf.sans.end(),
                     [&](const std::string& san) { return ascii_iequals(san, name); });
}

// Every block a certificate, the leaf for the issued key and every issued name; the
// result is the chain re-encoded from the DER (64 columns, LF), which for a well-formed
// download is the text as it came.
SplitChain checked_chain(const SplitChain& split, const acme::IssuedCertificate& issued) {
  std::vector<std::string_view> blocks{split.leaf};
  if (split.chain) {
    // The blocks after the leaf, joined by split_pem_chain; each ends with its END line.
    const std::string_view chain = *split.chain;
    std::size_t start = 0, pos = 0;
    while (pos < chain.size()) {
      const std::size_t lf = chain.find('\n', pos);
      const std::size_t next = lf == std::string_view::npos ? chain.size() : lf + 1;
      if (chain.substr(pos).starts_with("-----END")) {
        blocks.push_back(chain.substr(start, next - start));
        start = next;
      }
      pos = next;
    }
  }
  SplitChain out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t index = i + 1;
    const std::optional<std::vector<uint8_t>> der = certificate_block_der(blocks[i]);
    if (!der) throw Error(fmt::format("chain block {} is not a CERTIFICATE PEM block", index));
    const OpensslPtr<X509> cert = one_certificate(*der, index);
    std::string pem = pem_wrap("CERTIFICATE", base64_encode(std::span<const uint8_t>(*der)));
    if (i > 0) {
      if (!out.chain) out.chain.emplace();
      *out.chain += pem;
      continue;
    }
    if (!key_matches(cert.get(), issued.key_pem)) throw Error("certificate does not match the issued key");
    const CertInfo leaf = with_context("chain block 1", [&] { return parse_cert_der(*der); });
    for (const auto& name : issued.sans)
      if (!covers(leaf, name)) throw Error(fmt::format("certificate does not cover {}", quote(name)));
    out.leaf = std::move(pem);
  }
  return out;
}

// DNS-01 when a Cloudflare token is configured; one shorter than two bytes counts as none.
std::shared_ptr<acme::ChallengeProvider> choose_provider(const Config& config, const RenewOptions& options) {
  if (config.cloudflare && config.cloudflare->api_token.size() >= 2)
    return std::make_shared<CloudflareDns>(*config.cloudflare, options.cloudflare);
  return std::make_shared<acme::HttpChallengeResponder>(path_from_utf8(config.acme.http01_dir));
}

Task<RenewOutcome> renew_locked(const AppState& state, const std::string& domain,
                                const RenewOptions& options) {
  const Config& config = *state.config;

  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(config.cgp));
  } catch (...) {
    rethrow_with_context("cgp connect");
  }
  CliReply reply;
  try {
    reply = co_await session->command(fmt::format("GETDOMAINEFFECTIVESETTINGS {}", domain));
  } catch (...) {
    rethrow_with_context("GETDOMAINEFFECTIVESETTINGS");
  }
  const SettingsDict settings = with_context(
      "parse settings", [data = expect_data(reply)] { return parse_dict(data, kDictKeysLimit); });

  // Only the configured addresses count: discovery's auto-found ones do not vouch here.
  const PolicyConfig policy = config.policy;
  const Eligibility eligibility = co_await evaluate_eligibility(domain, settings, policy, options.resolver);
  if (eligibility.eligible_names.empty())
    throw Error(fmt::format("ineligible — no SANs survived (dropped: {})",
                            cut_body_text(dropped_text(eligibility.dropped))));

  const AcmeConfig acme_config = config.acme;
  std::optional<acme::Account> account;
  try {
    auto store = co_await state.db->lock();
    account.emplace(co_await acme::load_or_create_account(store.conn(), acme_config.directory_url,
                                                          acme_config.contact_email));
  } catch (...) {
    rethrow_with_context("ACME account");
  }

  std::shared_ptr<acme::ChallengeProvider> provider = choose_provider(config, options);
  std::optional<acme::IssuedCertificate> issued;
  try {
    issued.emplace(
        co_await acme::issue_with_fallback(*account, eligibility.eligible_names, provider, options.issuer));
  } catch (...) {
    rethrow_with_context("issue ACME certificate");
  }

  const SplitChain split = with_context(
      "issue ACME certificate", [&] { return checked_chain(split_pem_chain(issued->chain_pem), *issued); });
  // The installer wipes the key text it is given; the issued PKCS#8 form stays for the row.
  const CertInfo installed =
      co_await install_certificate(*session, domain, split.leaf, issued->key_pem, split.chain);
  co_await CliSession::quit(std::move(*session));
  session.reset();

  {
    auto store = co_await state.db->lock();
    if (std::optional<DomainRecord> row = get_domain(store.conn(), domain)) {
      row->status = DomainStatus::Active;
      row->cert_pem = split.leaf;
      row->key_pem = issued->key_pem;
      row->chain_pem = split.chain;
      row->serial = installed.serial;
      row->issuer = installed.issuer;
      row->fingerprint = installed.fingerprint;
      row->not_before = installed.not_before;
      row->not_after = installed.not_after;
      row->installed_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      row->attempt_count = 0;
      row->last_error.reset();
      upsert_domain(store.conn(), *row);
    }
    log_event(store.conn(), domain, "renew-ok",
              fmt::format("fp={} sans={} dropped={}", installed.fingerprint, fmt::join(issued->sans, ","),
                          issued->failed.size()));
  }
  co_return RenewOutcome{installed.fingerprint, std::move(issued->sans), std::move(issued->failed)};
}

}  // namespace

Task<RenewOutcome> renew_domain(AppState state, std::string domain) {
  return renew_domain(std::move(state), std::move(domain), RenewOptions{});
}

Task<RenewOutcome> renew_domain(AppState state, std::string domain, RenewOptions options) {
  // A name that cannot stand as one word of a command line reaches no peer at all.
  check_cli_name(domain);
  auto serialized = co_await state.renewal_locks->lock(domain);
  co_return co_await renew_locked(state, domain, options);
}

// ---- The scheduler

namespace {

constexpr const char* kTarget = "quillon::renewal";

SchedulerEnvironment complete(SchedulerEnvironment env) {
  if (!env.renew)
    env.renew = [](AppState state, std::string domain) {
      return renew_domain(std::move(state), std::move(domain));
    };
  if (!env.notify)
    env.notify = [](const SmtpConfig& smtp, NotifyEvent event) {
      return send_notification(smtp, std::move(event));
    };
  if (!env.clock) env.clock = real_clock();
  return env;
}

UtcSeconds wall_seconds(Clock& clock) { return std::chrono::floor<std::chrono::seconds>(clock.wall_now()); }

// True while a row's last failure is too recent for another attempt.
bool in_backoff(const DomainRecord& row, UtcSeconds now) {
  if (row.attempt_count < 1 || !row.last_attempt) return false;
  const auto index =
      static_cast<std::size_t>(std::min<int64_t>(row.attempt_count - 1, kBackoffSeconds.size() - 1));
  const int64_t elapsed = (now - *row.last_attempt).count();
  // A last attempt in the future (the clock was set back) holds nothing up.
  return elapsed >= 0 && elapsed < kBackoffSeconds[index];
}

// The DNS names of the stored certificate; none when there is none or it does not parse.
std::vector<std::string> previous_names(const DomainRecord& row) {
  if (!row.cert_pem) return {};
  try {
    return parse_cert_pem(*row.cert_pem).sans;
  } catch (...) {
    return {};
  }
}

std::vector<std::string> lost_names(const std::vector<std::string>& previous,
                                    const std::vector<std::string>& issued) {
  std::vector<std::string> lost;
  for (const auto& name : previous) {
    if (std::find(issued.begin(), issued.end(), name) == issued.end() &&
        std::find(lost.begin(), lost.end(), name) == lost.end())
      lost.push_back(name);
  }
  return lost;
}

// The mail's outcome changes nothing in the pass; a failed one leaves a warning.
Task<void> notify_quietly(const SchedulerEnvironment& env, std::shared_ptr<const SmtpConfig> smtp,
                          NotifyEvent event) {
  co_await notify_or_warn(env.notify, *smtp, std::move(event));
}

}  // namespace

Task<void> renewal_pass(AppState state, SchedulerEnvironment env) {
  env = complete(std::move(env));
  std::vector<DomainRecord> due;
  {
    auto db = co_await state.db->lock();
    due = renewal_candidates(db.conn(), state.config->renewal.threshold_days, wall_seconds(*env.clock));
  }
  LOG_INFO(kTarget, "renewal pass: candidates", logging::plain("count", due.size()));

  // Every decision below uses the snapshot, but for the count after a failure: other tasks
  // may change the rows meanwhile.
  for (const auto& row : due) {
    if (row.attempt_count >= kAttemptLimit) continue;
    if (in_backoff(row, wall_seconds(*env.clock))) {
      LOG_DEBUG(kTarget, "in backoff window — skipping", logging::plain("domain", row.domain));
      continue;
    }
    const std::vector<std::string> previous = previous_names(row);

    std::optional<RenewOutcome> outcome;
    std::string error;
    try {
      outcome = co_await env.renew(state, row.domain);
    } catch (...) {
      error = current_error().render();
    }

    if (outcome) {
      if (previous.empty()) continue;
      auto lost = lost_names(previous, outcome->sans);
      if (lost.empty()) continue;
      NotifyEvent event = SansShrunk{row.domain, std::move(lost), outcome->sans};
      co_await notify_quietly(env, state.smtp, std::move(event));
      continue;
    }

    {
      auto db = co_await state.db->lock();
      const UtcSeconds now = wall_seconds(*env.clock);
      // A row deleted meanwhile changes nothing; the attempt is still reported below.
      ignore_failure([&] { record_attempt_failure(db.conn(), row.domain, error, now); });
      // A renewal through the helper or the dashboard may have succeeded while this one
      // waited for the domain, resetting the count: the stored count, not the snapshot's,
      // says whether the domain is exhausted. Only a row gone meanwhile counts on from the
      // snapshot.
      int64_t new_count = row.attempt_count + 1;
      ignore_failure([&] {
        if (const std::optional<DomainRecord> stored = get_domain(db.conn(), row.domain))
          new_count = stored->attempt_count;
      });
      if (new_count >= kAttemptLimit) {
        ignore_failure([&] { set_status(db.conn(), row.domain, DomainStatus::Failed); });
        ignore_failure([&] {
          log_event(db.conn(), row.domain, "renew-exhausted",
                    fmt::format("status=failed after {} attempts", new_count));
        });
      }
    }
    NotifyEvent event = IssuanceFailed{row.domain, error};
    co_await notify_quietly(env, state.smtp, std::move(event));
  }
}

Task<void> run_scheduler(AppState state) { co_await run_scheduler(std::move(state), SchedulerEnvironment{}); }

Task<void> run_scheduler(AppState state, SchedulerEnvironment env) {
  env = complete(std::move(env));
  const auto& renewal = state.config->renewal;
  if (!renewal.enabled) {
    LOG_INFO(kTarget, "renewal scheduler disabled in config");
    co_return;
  }
  if (renewal.interval_seconds == 0) {
    // A zero interval would spin: refuse it and leave the other tasks running.
    LOG_ERROR(kTarget, "renewal scheduler not started: renewal.interval_seconds must be at least 1",
              logging::plain("interval_secs", renewal.interval_seconds));
    co_return;
  }
  LOG_INFO(kTarget, "renewal scheduler started", logging::plain("interval_secs", renewal.interval_seconds),
           logging::plain("threshold_days", renewal.threshold_days));
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Ticks lie on the first pass's start plus whole periods. A pass longer than the period
  // leaves ticks in the past: they fire at once, one after another, until the schedule is
  // caught up.
  SteadyTime next = env.clock->now();
  while (true) {
    co_await env.clock->sleep_until(next);
    try {
      co_await renewal_pass(state, env);
    } catch (...) {
      LOG_ERROR(kTarget, "renewal pass aborted", logging::plain("error", current_error().render()));
    }
    // An interval longer than the clock can count (counted in whole seconds, so the
    // comparison itself cannot overflow) means no further tick; an overflowing sum would
    // wrap into the past and run passes back to back.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - next);
    if (renewal.interval_seconds >= static_cast<uint64_t>(headroom.count()))
      next = SteadyTime::max();
    else
      next += std::chrono::seconds(static_cast<int64_t>(renewal.interval_seconds));
  }
}

}  // namespace quillon
