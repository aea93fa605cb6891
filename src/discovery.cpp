/*
 * Discovers the server's domains over a CLI session and mirrors each into the store: a domain's
 * effective settings are read, merged into a DomainRecord on top of any stored row, upserted, and
 * logged. discover_all does this for every name LISTDOMAINS returns. It judges each domain's
 * eligibility against a context built from the policy and the addresses the server's DomainName
 * setting resolves to, optionally pushes CertificateType=Disabled to ineligible domains, and
 * prunes stored rows no longer listed. Most store-touching functions take a connection or Locked
 * handle whose lock the caller already holds; disable_domain instead takes the lock itself, twice,
 * and holds it across no network call. A failure for one domain becomes a summary error, while a
 * failed listing or final log write fails the run.
 */
#include "discovery.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "base64.hpp"
#include "certinfo.hpp"
#include "install.hpp"
#include "logging.hpp"
#include "timefmt.hpp"
#include "utf8.hpp"

namespace quillon {

namespace {

// Log target for every LOG_* call in this file.
constexpr const char* kTarget = "quillon::discovery";

// The words written as auto_disable= in each discover log row: kSkip when no auto-disable was
// tried, the others the outcomes auto_disable returns.
constexpr std::string_view kSkip = "skip";
constexpr std::string_view kAlreadyDisabled = "already-disabled";
constexpr std::string_view kReadFailed = "read-failed";
constexpr std::string_view kPushedDisabled = "pushed-disabled";
constexpr std::string_view kPushFailed = "push-failed";

// A listing is read whole before any domain is looked at, so its size is bounded first.
constexpr ParseLimit kListedNamesLimit{1'048'576, "domain names"};

// Detail texts of the pruned log row and of a successful auto-disable push.
constexpr const char* kPrunedDetail = "no longer present in CGP LISTDOMAINS";
constexpr const char* kPushedDetail = "CertificateType=Disabled pushed to CGP";

// Folds only A-Z; every other byte, each byte of a multi-byte UTF-8 character included, is kept,
// so the result has the input's length.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Formats the civil fields to_civil yields for the seconds count as a date-time with a fixed
// +00:00 offset, year padded to four digits and the other fields to two.
std::string rfc3339_utc_offset(UtcSeconds t) {
  auto c = to_civil(t.time_since_epoch().count());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// The wrapped base64 body of a setting when it is present and not blank.
std::optional<std::string> wrapped_setting(const SettingsDict& settings, const char* key,
                                           std::string_view label) {
  // A missing key and a value that is blank after unquoting and trimming both give nullopt.
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  std::string value = unquote(it->second);
  std::string_view body = trim_white_space(value);
  if (body.empty()) return std::nullopt;
  return pem_wrap(label, body);
}

// Sends the settings command for one domain and parses its dictionary; the errors carry
// the contexts that both discoveries report.
Task<SettingsDict> read_domain_settings(CliSession& session, const std::string& domain) {
  // Each of the three steps adds its own context, so a failure tells whether the command, the
  // reply shape or the dictionary parse went wrong.
  CliReply reply;
  try {
    // Names from outside (the listing, a request) go into the command only as one word.
    check_cli_name(domain);
    reply = co_await session.command("GETDOMAINEFFECTIVESETTINGS " + domain);
  } catch (...) {
    // A refused name may be of any length: the context holds it only cut.
    throw Error("GETDOMAINEFFECTIVESETTINGS " + cut_body_text(domain), current_error());
  }
  std::string_view data;
  try {
    data = expect_data(reply);
  } catch (...) {
    throw Error("settings reply", current_error());
  }
  try {
    co_return parse_dict(data, kDictKeysLimit);
  } catch (...) {
    throw Error("parse settings", current_error());
  }
}

void log_row_ignoring_failure(db::Connection& conn, const std::string& domain, std::string_view action,
                              std::string detail) {
  ignore_failure([&] { log_event(conn, domain, action, detail); });
}

// Returns one of the outcome words above. A current CertificateType of Disabled returns early with
// no push and no log row. A failed read or push is logged as auto-disable-error and reported in
// the returned word rather than thrown, so one failed push does not fail that domain's discovery.
Task<std::string_view> auto_disable(CliSession& session, db::Connection& conn, const std::string& domain) {
  std::optional<std::string> current;
  try {
    current = co_await read_certificate_type(session, domain);
  } catch (...) {
    log_row_ignoring_failure(conn, domain, "auto-disable-error",
                             fmt::format("read CertificateType: {}", current_error().render()));
    co_return kReadFailed;
  }
  if (current && *current == kCertTypeDisabled) co_return kAlreadyDisabled;
  std::optional<Error> failure;
  try {
    co_await set_certificate_type(session, domain, std::string(kCertTypeDisabled));
  } catch (...) {
    failure = current_error();
  }
  if (failure) {
    log_row_ignoring_failure(conn, domain, "auto-disable-error", failure->render());
    co_return kPushFailed;
  }
  log_row_ignoring_failure(conn, domain, "auto-disable", kPushedDetail);
  co_return kPushedDisabled;
}

}  // namespace


// The trailing return covers a value outside the three enumerators, which the switch does not
// handle.
std::string_view cert_state_name(CertState state) {
  switch (state) {
    case CertState::Active:
      return "Active";
    case CertState::Mismatched:
      return "Mismatched";
    case CertState::NoCert:
      return "NoCert";
  }
  return "NoCert";
}

bool name_covers(std::string_view name, std::string_view domain) {
  std::string n = lower_ascii(name);
  std::string d = lower_ascii(domain);
  if (n == d) return true;
  if (n.size() < 2 || n.compare(0, 2, "*.") != 0) return false;
  std::size_t dot = d.find('.');
  if (dot == std::string::npos) return false;
  return std::string_view(d).substr(dot + 1) == std::string_view(n).substr(2);
}

// Puts body between BEGIN and END lines for label, each body line ending where utf8_cut_point puts
// the cut for a 64-byte limit; an empty body gives just the two marker lines. The 32 reserved
// bytes are exactly the fixed marker text: 11 for the BEGIN prefix with its space, 9 for the END
// prefix, and 6 for each closing dashes-and-newline.
std::string pem_wrap(std::string_view label, std::string_view body) {
  constexpr std::size_t kLine = 64;
  std::string out;
  out.reserve(body.size() + body.size() / kLine + 2 * label.size() + 32);
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t end = utf8_cut_point(body, std::min(body.size(), pos + kLine), pos);
    out.append(body.substr(pos, end - pos));
    out += '\n';
    pos = end;
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

// Builds on the stored row when there is one, so fields the settings do not touch, such as
// attempt_count, last_error and acme_order_url, keep their stored values; a new domain starts as a
// pending HTTP-01 record created now. A certificate that fails to decode or parse throws before
// anything is returned, so a caller that upserts afterwards writes nothing for that domain.
std::pair<DomainRecord, CertState> record_from_settings(const std::string& domain,
                                                        const SettingsDict& settings,
                                                        const std::optional<DomainRecord>& stored) {
  DomainRecord r;
  if (stored) {
    r = *stored;
  } else {
    r.domain = domain;
    r.status = DomainStatus::Pending;
    r.challenge_type = ChallengeType::Http01;
    r.attempt_count = 0;
    // Floored to whole seconds, the precision of UtcSeconds.
    r.created_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    r.updated_at = r.created_at;
  }

  // An absent CertificateType clears the stored value, unlike the chain and key below.
  if (auto it = settings.find("CertificateType"); it != settings.end()) {
    r.cgp_cert_type = unquote(it->second);
  } else {
    r.cgp_cert_type.reset();
  }
  // Chain and key are replaced only by a present, non-blank setting; otherwise the stored PEM
  // stays.
  if (auto chain = wrapped_setting(settings, "CAChain", "CERTIFICATE")) r.chain_pem = std::move(*chain);
  if (auto key = wrapped_setting(settings, "PrivateSecureKey", "PRIVATE KEY")) r.key_pem = std::move(*key);

  CertState state = CertState::NoCert;
  std::string cert_text;
  if (auto it = settings.find("SecureCertificate"); it != settings.end()) {
    cert_text = std::string(trim_white_space(unquote(it->second)));
  }
  if (!cert_text.empty()) {
    std::vector<uint8_t> der;
    try {
      der = base64_decode(cert_text);
    } catch (...) {
      throw Error(fmt::format("base64 decode SecureCertificate for {}", domain), current_error());
    }
    CertInfo info;
    try {
      info = parse_cert_der(std::span<const uint8_t>(der));
    } catch (...) {
      throw Error(fmt::format("parse cert for {}", domain), current_error());
    }
    // cert_pem wraps the setting's base64 text as given, not a re-encoding of the decoded DER.
    r.cert_pem = pem_wrap("CERTIFICATE", cert_text);
    r.serial = std::move(info.serial);
    r.issuer = std::move(info.issuer);
    r.fingerprint = std::move(info.fingerprint);
    r.not_before = info.not_before;
    r.not_after = info.not_after;
    // Active needs at least one SAN covering the domain; a certificate with no SANs, or none that
    // match, is Mismatched.
    bool covered = false;
    for (const auto& name : info.sans) {
      if (name_covers(name, domain)) {
        covered = true;
        break;
      }
    }
    state = covered ? CertState::Active : CertState::Mismatched;
  } else {
    // Without a certificate, every field derived from one is cleared, installed_at included, while
    // chain_pem and key_pem stay.
    r.cert_pem.reset();
    r.serial.reset();
    r.issuer.reset();
    r.not_before.reset();
    r.not_after.reset();
    r.fingerprint.reset();
    r.installed_at.reset();
  }

  // A Disabled row keeps its status; any other stored status, Failed or Ineligible included,
  // becomes Active for a covering certificate and Pending otherwise.
  if (r.status != DomainStatus::Disabled)
    r.status = state == CertState::Active ? DomainStatus::Active : DomainStatus::Pending;
  return {std::move(r), state};
}

// Discovers one domain without eligibility. The settings are read before the store is touched, so
// a read failure writes nothing, and the caller's lock stays held across that network read. The
// discover log detail gives the state, the fingerprint ("?" when absent) and not_after in RFC 3339
// form (empty when absent), or just "no SecureCertificate".
Task<CertState> discover_domain(CliSession& session, const Store::Locked& store, std::string domain) {
  SettingsDict settings = co_await read_domain_settings(session, domain);
  db::Connection& conn = store.conn();
  std::optional<DomainRecord> stored = get_domain(conn, domain);
  auto [record, state] = record_from_settings(domain, settings, stored);
  upsert_domain(conn, record);
  std::string detail;
  if (state == CertState::NoCert) {
    detail = "no SecureCertificate";
  } else {
    detail =
        fmt::format("{} fingerprint={} not_after={}", state == CertState::Active ? "active" : "mismatched",
                    record.fingerprint.value_or("?"),
                    record.not_after ? rfc3339_utc_offset(*record.not_after) : std::string());
  }
  log_event(conn, domain, "discover", detail);
  co_return state;
}

// Returns the listed names unquoted and trimmed, in listing order; blank names are not added and
// duplicates are kept. A name that trimming left unchanged is moved into the list rather than
// copied again. A reply failure propagates unwrapped; discover_all adds the LISTDOMAINS context.
Task<std::vector<std::string>> list_server_domains(CliSession& session) {
  CliReply reply = co_await session.command("LISTDOMAINS");
  std::vector<std::string> names;
  // Each name is copied out of the reply once, straight into the list; repeats count
  // against the limit like any other name.
  parse_array_each(expect_data(reply), kListedNamesLimit, [&](std::string_view element) {
    std::string value = unquote(element);
    std::string_view name = trim_white_space(value);
    if (name.empty()) return false;
    if (name.size() == value.size()) {
      names.push_back(std::move(value));
    } else {
      names.emplace_back(name);
    }
    return true;
  });
  co_return names;
}

namespace {

// Reads the server's DomainName setting and resolves it. Each failing step adds its own context,
// and a missing or blank name is an error rather than an empty result.
Task<std::vector<IpAddr>> admin_domain_addresses(CliSession& session, const NameResolver& resolver) {
  CliReply reply;
  try {
    reply = co_await session.command("GETSERVERSETTINGS");
  } catch (...) {
    throw Error("GETSERVERSETTINGS", current_error());
  }
  std::string_view data = expect_data(reply);
  SettingsDict settings;
  try {
    settings = parse_dict(data, kDictKeysLimit);
  } catch (...) {
    throw Error("parse server settings", current_error());
  }
  auto it = settings.find("DomainName");
  if (it == settings.end()) throw Error("server settings have no DomainName field");
  std::string value = unquote(it->second);
  std::string name(trim_white_space(value));
  if (name.empty()) throw Error("AdminDomainName is empty");
  std::vector<IpAddr> ips;
  try {
    ips = co_await resolver(name);
  } catch (...) {
    throw Error("resolve AdminDomainName", current_error());
  }
  LOG_DEBUG(kTarget, "AdminDomainName resolved", logging::plain("admin_domain", cut_body_text(name)),
            logging::debug("ips", ips));
  co_return ips;
}

}  // namespace

// Any failure of the lookup, from the command to the resolver, is logged as a warning and turns
// into an empty list, so discovery goes on with only the configured addresses.
Task<std::vector<IpAddr>> auto_discover_local_ips(CliSession& session, const NameResolver& resolver) {
  std::optional<Error> failure;
  try {
    co_return co_await admin_domain_addresses(session, resolver);
  } catch (...) {
    failure = current_error();
  }
  LOG_WARN(kTarget, "auto-discover local IPs failed; using config-only", logging::plain("error", *failure));
  co_return std::vector<IpAddr>{};
}

// Like discover_domain plus eligibility: a domain with no eligible names is stored as Ineligible
// unless it is Disabled. The row is upserted before any auto-disable push, so a failed push leaves
// the Ineligible row in place. The push is tried only when the policy enables it and the status is
// Ineligible, which a Disabled row never reaches here.
Task<std::pair<CertState, DomainOutcome>> discover_listed_domain(CliSession& session, db::Connection& conn,
                                                                 const PolicyConfig& context,
                                                                 const NameResolver& resolver,
                                                                 std::string domain) {
  SettingsDict settings = co_await read_domain_settings(session, domain);
  std::optional<DomainRecord> stored = get_domain(conn, domain);
  auto [record, state] = record_from_settings(domain, settings, stored);

  Eligibility eligibility = co_await evaluate_eligibility(domain, settings, context, resolver);
  // Eligible means at least one eligible name; dropped names alone do not change it.
  const bool eligible = !eligibility.eligible_names.empty();
  if (!eligible && record.status != DomainStatus::Disabled) record.status = DomainStatus::Ineligible;
  upsert_domain(conn, record);

  std::string_view word = kSkip;
  if (context.auto_disable && record.status == DomainStatus::Ineligible)
    word = co_await auto_disable(session, conn, domain);

  log_event(conn, domain, "discover",
            fmt::format("cert={} eligible={} sans={} dropped={} auto_disable={}", cert_state_name(state),
                        eligible ? "true" : "false", eligibility.eligible_names.size(),
                        eligibility.dropped.size(), word));

  DomainOutcome outcome{std::move(domain), std::move(eligibility.eligible_names),
                        std::move(eligibility.dropped), eligible};
  co_return std::pair{state, std::move(outcome)};
}

// Runs the pass in a fixed order: local addresses, the listing, each listed domain, pruning, then
// one summary log row. A failed listing, a failed read of all rows for pruning, or a failed final
// log write throws; a failure for one domain is kept in summary.errors and the loop goes on.
Task<DiscoverySummary> discover_all(CliSession& session, const Store::Locked& store,
                                    const PolicyConfig& policy, const NameResolver& resolver) {
  db::Connection& conn = store.conn();

  std::vector<IpAddr> auto_ips = co_await auto_discover_local_ips(session, resolver);
  const PolicyConfig context = eligibility_context(policy, auto_ips);
  if (!auto_ips.empty()) {
    LOG_INFO(kTarget, "auto-discovered local IPs from AdminDomainName",
             logging::plain("count", auto_ips.size()), logging::debug("ips", auto_ips));
  }

  std::vector<std::string> listed;
  try {
    listed = co_await list_server_domains(session);
  } catch (...) {
    throw Error("LISTDOMAINS", current_error());
  }
  LOG_INFO(kTarget, "discovered CGP domains", logging::plain("count", listed.size()));

  DiscoverySummary summary;
  summary.auto_local_ips = std::move(auto_ips);
  // total counts listed names, repeats included; a failed domain adds to errors but to none of the
  // state counters, and gets no outcome.
  summary.total = listed.size();
  summary.outcomes.reserve(listed.size());

  for (const auto& domain : listed) {
    std::optional<Error> failure;
    try {
      auto [state, outcome] = co_await discover_listed_domain(session, conn, context, resolver, domain);
      switch (state) {
        case CertState::Active:
          ++summary.active;
          break;
        case CertState::Mismatched:
          ++summary.mismatched;
          break;
        case CertState::NoCert:
          ++summary.no_cert;
          break;
      }
      summary.outcomes.push_back(std::move(outcome));
    } catch (...) {
      failure = current_error();
    }
    if (failure) {
      std::string text = failure->render();
      // A name the mail server may send at any length (the failure refused it) is kept
      // only cut; a name that fits is unchanged by the cut.
      std::string shown = cut_body_text(domain);
      LOG_WARN(kTarget, "discovery error", logging::plain("domain", shown), logging::plain("error", text));
      log_row_ignoring_failure(conn, shown, "discover-error", text);
      summary.errors.emplace_back(std::move(shown), std::move(text));
    }
  }

  std::vector<DomainRecord> rows;
  try {
    rows = list_domains(conn);
  } catch (...) {
    throw Error("list all domains for prune", current_error());
  }
  // The set holds views into listed, which outlives it. Membership is exact byte equality, so a
  // stored row whose name is listed is kept even when that domain's discovery failed, and any
  // other row is removed.
  std::unordered_set<std::string_view> present(listed.begin(), listed.end());
  std::vector<std::string> pruned;
  for (const auto& row : rows) {
    if (present.contains(row.domain)) continue;
    bool deleted = false;
    // A delete that throws or removes nothing leaves the row unreported; only rows actually
    // deleted are logged and counted.
    ignore_failure([&] { deleted = delete_domain(conn, row.domain); });
    if (!deleted) continue;
    log_row_ignoring_failure(conn, row.domain, "pruned", kPrunedDetail);
    pruned.push_back(row.domain);
  }
  if (!pruned.empty()) {
    LOG_INFO(kTarget, "pruned orphaned DB rows", logging::plain("count", pruned.size()),
             logging::debug("pruned", pruned));
  }

  // Unlike the per-row logs, this write is unguarded, so its failure fails the run after all
  // per-domain work is already stored.
  log_event(
      conn, std::nullopt, "discover-eligibility",
      fmt::format("total={} active={} mismatched={} no_cert={} errors={} pruned={}", summary.total,
                  summary.active, summary.mismatched, summary.no_cert, summary.errors.size(), pruned.size()));
  co_return summary;
}

// Recomputes ineligible and sans_dropped from the outcomes, so failed domains, which have no
// outcome, count in neither. For example, outcomes flagged eligible, ineligible, eligible with 2,
// 0 and 1 dropped names give ineligible=1 sans_dropped=3.
std::string discovery_summary_text(const DiscoverySummary& summary) {
  uint64_t ineligible = 0;
  uint64_t sans_dropped = 0;
  for (const auto& outcome : summary.outcomes) {
    if (!outcome.eligible) ++ineligible;
    sans_dropped += outcome.dropped.size();
  }
  return fmt::format("total={} active={} mismatched={} no_cert={} ineligible={} sans_dropped={} errors={}",
                     summary.total, summary.active, summary.mismatched, summary.no_cert, ineligible,
                     sans_dropped, summary.errors.size());
}

// Disables in the store first, then on the server. The store lock is taken in its own scope and
// released before connecting, then taken again only to log the push result, so it is never held
// across network calls. A later failure does not undo the stored status: a failed connect gives
// PushSkipped with no log row, a failed push gives PushFailed with one.
Task<DisableOutcome> disable_domain(AppState state, std::string domain) {
  using Kind = DisableOutcome::Kind;
  {
    auto store = co_await state.db->lock();
    try {
      // set_status throws for an unknown domain, which becomes StoreRefused before anything is
      // sent to the server.
      set_status(store.conn(), domain, DomainStatus::Disabled);
    } catch (...) {
      co_return DisableOutcome{Kind::StoreRefused, current_error().render()};
    }
    log_row_ignoring_failure(store.conn(), domain, "disable", "DB status set");
  }

  std::optional<CliSession> session;
  try {
    session.emplace(co_await CliSession::connect(state.config->cgp));
  } catch (...) {
    co_return DisableOutcome{Kind::PushSkipped, current_error().render()};
  }
  std::optional<std::string> push_error;
  try {
    co_await set_certificate_type(*session, domain, std::string(kCertTypeDisabled));
  } catch (...) {
    push_error = current_error().render();
  }
  // The session is closed whether or not the push succeeded, before the result is logged.
  co_await CliSession::quit(std::move(*session));

  auto store = co_await state.db->lock();
  if (push_error) {
    log_row_ignoring_failure(store.conn(), domain, "disable-cgp-error", *push_error);
    co_return DisableOutcome{Kind::PushFailed, std::move(*push_error)};
  }
  log_row_ignoring_failure(store.conn(), domain, "disable-cgp", "CertificateType=Disabled pushed and verified");
  co_return DisableOutcome{Kind::Done, {}};
}

}  // namespace quillon
