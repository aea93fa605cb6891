// The ACME side of issuance: an RFC 8555 client (directory, nonces, ES256-signed requests,
// account, orders, authorizations, challenges, polls, finalize, download) over a swappable
// HTTP transport and clock, the account kept in the store's config table, one certificate
// issuance with a fresh RSA-2048 key, and the HTTP-01 challenge-file responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "runtime.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillon::acme {

// How requests reach the CA. The real one is libcurl; tests script the answers.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Throws http::HttpError when no response was received.
  virtual Task<http::Response> send(http::Request request) = 0;
};
std::shared_ptr<HttpTransport> curl_transport();

// Time as the polls see it, so a test can run a 16-second schedule without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall time, for Retry-After given as an HTTP date.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual Task<void> sleep_until(std::chrono::steady_clock::time_point when) = 0;
};
std::shared_ptr<Clock> real_clock();

// What the client talks through; empty members mean the real ones.
struct Environment {
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<Clock> clock;
};

// The endpoint URLs of an RFC 8555 directory object.
struct DirectoryUrls {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> new_authz;
  std::optional<std::string> revoke_cert;
  std::optional<std::string> key_change;
  std::optional<std::string> renewal_info;
};

// The stored account: the JSON document of the config row "acme_account_credentials".
struct Credentials {
  std::string id;
  std::vector<uint8_t> key_pkcs8;
  std::optional<std::string> directory;
  std::optional<DirectoryUrls> urls;
};

// Strict reading: duplicate members refused, `key_pkcs8` unpadded base64url. Throws the
// reader's error.
Credentials parse_credentials(std::string_view json);
// The compact form, members `id`, `key_pkcs8`, `directory` in that order.
std::string write_credentials(const Credentials& credentials);

struct Identifier {
  std::string type;  // "dns" or "ip"
  std::string value;
};
// The identifier's text: an IP address in its standard form, anything else unchanged.
std::string identifier_text(const Identifier& id);

struct Problem {
  std::optional<std::string> type;
  std::optional<std::string> detail;
  struct Sub {
    std::optional<Identifier> identifier;
    std::optional<std::string> type;
    std::optional<std::string> detail;
  };
  std::vector<Sub> subproblems;
};
// "API error: detail (type): 2 subproblems: for \"a\": detail (type), ..."
std::string problem_text(const Problem& problem);

enum class OrderStatus { Pending, Ready, Processing, Valid, Invalid };
enum class AuthorizationStatus { Pending, Valid, Invalid, Revoked, Expired, Deactivated };

struct OrderState {
  OrderStatus status = OrderStatus::Pending;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<Problem> error;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::optional<Problem> error;
};

struct Authorization {
  Identifier identifier;
  AuthorizationStatus status = AuthorizationStatus::Pending;
  std::vector<Challenge> challenges;
};

// The retry policy of both polls.
struct PollPolicy {
  std::chrono::milliseconds first_wait{250};
  float growth = 2.0f;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// An account on one CA: its URL, its P-256 key, the CA's endpoints and the transport.
// Every method throws Error with one of the client's failure texts ("API error...",
// "HTTP request failure: ...", "missing data: ...", ...), never with a cause.
class Account {
 public:
  // An empty shell; only restore() and create() make a usable account.
  Account();
  Account(Account&&) noexcept;
  Account& operator=(Account&&) noexcept;
  ~Account();

  // Restores from stored credentials: fetches the directory when `directory` is set, else
  // takes `urls`; no request is made to the account itself.
  static Task<Account> restore(const Credentials& credentials, Environment env = {});
  // Creates a new account with a fresh key; `contact` are URIs ("mailto:...").
  static Task<std::pair<Account, Credentials>> create(std::vector<std::string> contact,
                                                      std::string directory_url, Environment env = {});

  const std::string& id() const { return id_; }
  const DirectoryUrls& urls() const { return urls_; }

  // token "." base64url(JWK thumbprint), and its DNS-01 digest form (43 characters).
  std::string key_authorization(std::string_view token) const;
  std::string dns_value(std::string_view token) const;

  // Creates an order; returns its URL and state.
  Task<std::pair<std::string, OrderState>> new_order(const std::vector<Identifier>& identifiers);
  Task<Authorization> authorization(const std::string& url);
  // Tells the CA a challenge may be validated.
  Task<void> set_ready(const std::string& challenge_url);
  // Polls until ready or invalid.
  Task<OrderStatus> poll_ready(const std::string& order_url, PollPolicy policy = {});
  Task<void> finalize(const std::string& finalize_url, const std::vector<uint8_t>& csr_der);
  // Polls until valid (then downloads the chain) or invalid.
  Task<std::string> poll_certificate(const std::string& order_url, PollPolicy policy = {});
  Task<OrderState> order(const std::string& order_url);

  struct Key;

 private:
  Task<http::Response> post(const std::string& url, const std::optional<std::string>& payload,
                            bool use_jwk = false);
  Task<http::Response> exchange(http::Request request);
  Task<std::string> nonce();
  Task<OrderState> fetch_order(const std::string& order_url,
                               std::optional<std::chrono::steady_clock::time_point>& retry_after);
  Task<OrderState> poll(const std::string& order_url, PollPolicy policy, bool certificate);

  std::string id_;
  std::unique_ptr<Key> key_;
  DirectoryUrls urls_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<Clock> clock_;
  std::optional<std::string> nonce_;
};

// Loads the account from the config row "acme_account_credentials", or creates one and
// stores it there (with one "acme-account" log row). The caller holds the store lock.
Task<Account> load_or_create_account(db::Connection& conn, std::string directory_url,
                                     std::string contact_email, Environment env = {});

// Publishes and withdraws challenge responses for the orders of one renewal.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  virtual std::string challenge_type() const = 0;
  virtual Task<void> present(std::string domain, std::string token, std::string value) = 0;
  virtual Task<void> cleanup(std::string domain, std::string token) = 0;
};

// HTTP-01: the key authorization in `dir`/<token>, for a web server that publishes `dir`
// as /.well-known/acme-challenge/.
class HttpChallengeResponder : public ChallengeProvider {
 public:
  explicit HttpChallengeResponder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string challenge_type() const override { return "http-01"; }
  Task<void> present(std::string domain, std::string token, std::string value) override;
  Task<void> cleanup(std::string domain, std::string token) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct FailedName {
  std::string name;
  std::string error;
  bool operator==(const FailedName&) const = default;
};

struct IssuedCertificate {
  std::string chain_pem;
  std::string key_pem;
  std::vector<std::string> sans;
  std::vector<FailedName> failed;
};

// A failed issuance: ValidationFailed (the order did not become ready; `failed` lists the
// authorizations that were not valid) or Other (everything else; the chain says why).
class IssueError : public Error {
 public:
  enum class Kind { ValidationFailed, Other };
  static IssueError validation_failed(std::vector<FailedName> failed);
  static IssueError other(const Error& error);
  Kind kind() const noexcept { return kind_; }
  const std::vector<FailedName>& failed() const noexcept { return failed_; }

 private:
  IssueError(Error error, Kind kind, std::vector<FailedName> failed)
      : Error(std::move(error)), kind_(kind), failed_(std::move(failed)) {}
  Kind kind_;
  std::vector<FailedName> failed_;
};

// One order from creation to download. Throws IssueError.
Task<IssuedCertificate> issue_certificate(Account& account, const std::vector<std::string>& names,
                                          std::shared_ptr<ChallengeProvider> provider);

// What places one order: `issue_certificate` in the program; tests and benchmarks stand
// a script or a stopwatch in its place.
using Issuer = std::function<Task<IssuedCertificate>(Account& account, const std::vector<std::string>& names,
                                                     std::shared_ptr<ChallengeProvider> provider)>;

// The names, in order, that no failed entry names exactly (byte for byte: a name the CA
// reports in another letter case is not recognised).
std::vector<std::string> surviving_names(const std::vector<std::string>& names, const std::vector<FailedName>& failed);

// One issuance for `names`; when some of them fail validation, exactly one more for the
// survivors, whose result then lists the first attempt's failures after its own. Throws
// Error (the fallback's own texts) or what the issuer threw.
Task<IssuedCertificate> issue_with_fallback(Account& account, std::vector<std::string> names,
                                            std::shared_ptr<ChallengeProvider> provider,
                                            Issuer issue = issue_certificate);

// The request of an issuance: PKCS#10 DER for `names` (first name as the UTF8String
// common name, all names as DNS or IP subjectAltNames), signed with the PKCS#8 RSA key.
std::vector<uint8_t> build_csr(const std::vector<std::string>& names, const std::vector<uint8_t>& key_pkcs8);
// A PKCS#8 DER key as one "PRIVATE KEY" PEM block with CR LF line ends.
std::string pkcs8_pem_crlf(const std::vector<uint8_t>& der);

}  // namespace quillon::acme
