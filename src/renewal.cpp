#include "renewal.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "db.hpp"
#include "error.hpp"
#include "install.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "policy.hpp"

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

namespace {
constexpr const char* kTarget = "quillon::renewal";
}  // namespace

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

// DNS-01 when a Cloudflare token is configured; one shorter than two bytes counts as none.
std::shared_ptr<acme::ChallengeProvider> choose_provider(const Config& config, const RenewOptions& options) {
  if (config.cloudflare && config.cloudflare->api_token.size() >= 2)
    return std::make_shared<CloudflareDns>(*config.cloudflare, options.cloudflare);
  return std::make_shared<acme::HttpChallengeResponder>(path_from_utf8(config.acme.http01_dir));
}

Task<RenewOutcome> renew_locked(const AppState& state, const std::string& domain, const RenewOptions& options) {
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
  const SettingsDict settings =
      with_context("parse settings", [data = expect_data(reply)] { return parse_dict(data); });

  // Only the configured addresses count: discovery's auto-found ones do not vouch here.
  const PolicyConfig policy = config.policy;
  const Eligibility eligibility = co_await evaluate_eligibility(domain, settings, policy, options.resolver);
  if (eligibility.eligible_names.empty())
    throw Error(fmt::format("ineligible — no SANs survived (dropped: {})", dropped_text(eligibility.dropped)));

  const AcmeConfig acme_config = config.acme;
  std::optional<acme::Account> account;
  try {
    auto store = co_await state.db->lock();
    account.emplace(
        co_await acme::load_or_create_account(store.conn(), acme_config.directory_url, acme_config.contact_email));
  } catch (...) {
    rethrow_with_context("ACME account");
  }

  std::shared_ptr<acme::ChallengeProvider> provider = choose_provider(config, options);
  std::optional<acme::IssuedCertificate> issued;
  try {
    issued.emplace(co_await acme::issue_with_fallback(*account, eligibility.eligible_names, provider, options.issuer));
  } catch (...) {
    rethrow_with_context("issue ACME certificate");
  }

  SplitChain split = split_pem_chain(issued->chain_pem);
  // The installer wipes the key text it is given; the issued PKCS#8 form stays for the row.
  const CertInfo installed = co_await install_certificate(*session, domain, split.leaf, issued->key_pem, split.chain);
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

Task<RenewOutcome> renew_domain(AppState state, std::string domain, RenewOptions options) {
  // A name that cannot stand as one word of a command line reaches no peer at all.
  check_cli_name(domain);
  auto serialized = co_await state.renewal_locks->lock(domain);
  co_return co_await renew_locked(state, domain, options);
}

// ---------------------------------------------------------------- scheduler

namespace {

// One pass over the due domains; the body comes with issuance.
Task<void> renewal_pass(const AppState&) { co_return; }
}  // namespace

Task<void> run_scheduler(AppState state) {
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
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks are spaced from the first pass's start; a pass longer than the interval
  // delays the next tick rather than bunching them.
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  while (true) {
    try {
      co_await renewal_pass(state);
    } catch (...) {
      LOG_ERROR(kTarget, "renewal pass aborted", logging::plain("error", current_error().render()));
    }
    // An interval longer than the clock can count (counted in whole seconds, so the
    // comparison itself cannot overflow) means no further tick; an overflowing sum would
    // wrap into the past and run passes back to back.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - next);
    if (renewal.interval_seconds >= static_cast<uint64_t>(headroom.count()))
      next = Clock::time_point::max();
    else
      next += std::chrono::seconds(static_cast<int64_t>(renewal.interval_seconds));
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillon
