#include "acme.hpp"

#include "path_text.hpp"

// g++ 12 at -O2 pairs asio's coroutine-frame operator delete with the global operator new
// in some frames of this file and warns; the frames are allocated and freed by asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base64.hpp"
#include "ipaddr.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "openssl_ptr.hpp"
#include "utf8.hpp"

namespace quillon::acme {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quillon::acme";
constexpr std::string_view kCredentialsKey = "acme_account_credentials";
constexpr std::string_view kUserAgent = "quillon/0.1 (ACME client)";
constexpr std::string_view kJoseJson = "application/jose+json";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr int kNonceAttempts = 3;

constexpr std::string_view kCryptoFailed = "cryptographic operation failed";
constexpr std::string_view kInvalidKey = "invalid key bytes";
constexpr std::string_view kTimedOut = "timed out waiting for an order update";

[[noreturn]] void fail_json(std::string_view why) {
  throw Error(fmt::format("failed to (de)serialize JSON: {}", why));
}
[[noreturn]] void fail_missing(std::string_view what) { throw Error(fmt::format("missing data: {}", what)); }

// ---------------------------------------------------------------- OpenSSL handles

using PkeyPtr = OpensslPtr<EVP_PKEY>;

// OpenSSL's queue of error reasons, as one text; the queue is emptied.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (text.empty()) text = buf;
    code = ERR_get_error();
  }
  return text.empty() ? std::string(fallback) : text;
}

std::vector<uint8_t> sha256(std::string_view data) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw Error(std::string(kCryptoFailed));
  return out;
}

std::vector<uint8_t> to_pkcs8_der(EVP_PKEY* key) {
  OpensslPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
  if (!p8) throw Error(openssl_reason("PKCS#8 encoding failed"));
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) throw Error(openssl_reason("PKCS#8 encoding failed"));
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return der;
}

// A PKCS#8 PrivateKeyInfo and nothing after it.
PkeyPtr from_pkcs8_der(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  OpensslPtr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
  if (!p8 || p != der.data() + der.size()) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(p8.get()));
}

std::string bn_field(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) throw Error(std::string(kCryptoFailed));
  OpensslPtr<BIGNUM> bn(raw);
  std::vector<uint8_t> bytes(32);
  if (BN_bn2binpad(bn.get(), bytes.data(), 32) != 32) throw Error(std::string(kCryptoFailed));
  return base64url_encode(bytes);
}

// ---------------------------------------------------------------- JSON helpers

const json::object& as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) fail_json(fmt::format("invalid type: expected {} to be an object", what));
  return v.get_object();
}

std::string req_string(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) fail_json(fmt::format("missing field `{}`", name));
  if (!it->value().is_string()) fail_json(fmt::format("invalid type for `{}`, expected a string", name));
  return std::string(it->value().get_string());
}

std::optional<std::string> opt_string(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) fail_json(fmt::format("invalid type for `{}`, expected a string", name));
  return std::string(it->value().get_string());
}

json::value parse_body(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) fail_json(ec.message());
  return v;
}

Identifier parse_identifier(const json::value& v) {
  const auto& o = as_object(v, "identifier");
  return Identifier{req_string(o, "type"), req_string(o, "value")};
}

Problem parse_problem_value(const json::value& v) {
  const auto& o = as_object(v, "problem");
  Problem p;
  p.type = opt_string(o, "type");
  p.detail = opt_string(o, "detail");
  if (auto it = o.find("subproblems"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) fail_json("invalid type for `subproblems`, expected an array");
    for (const auto& s : it->value().get_array()) {
      const auto& so = as_object(s, "subproblem");
      Problem::Sub sub;
      sub.type = opt_string(so, "type");
      sub.detail = opt_string(so, "detail");
      if (auto id = so.find("identifier"); id != so.end() && !id->value().is_null())
        sub.identifier = parse_identifier(id->value());
      p.subproblems.push_back(std::move(sub));
    }
  }
  return p;
}

OrderStatus parse_order_status(std::string_view s) {
  if (s == "pending") return OrderStatus::Pending;
  if (s == "ready") return OrderStatus::Ready;
  if (s == "processing") return OrderStatus::Processing;
  if (s == "valid") return OrderStatus::Valid;
  if (s == "invalid") return OrderStatus::Invalid;
  fail_json(fmt::format("unknown variant `{}` for order status", cut_body_text(s)));
}

AuthorizationStatus parse_authz_status(std::string_view s) {
  if (s == "pending") return AuthorizationStatus::Pending;
  if (s == "valid") return AuthorizationStatus::Valid;
  if (s == "invalid") return AuthorizationStatus::Invalid;
  if (s == "revoked") return AuthorizationStatus::Revoked;
  if (s == "expired") return AuthorizationStatus::Expired;
  if (s == "deactivated") return AuthorizationStatus::Deactivated;
  fail_json(fmt::format("unknown variant `{}` for authorization status", cut_body_text(s)));
}

OrderState parse_order(std::string_view body) {
  json::value v = parse_body(body);
  const auto& o = as_object(v, "order");
  OrderState s;
  s.status = parse_order_status(req_string(o, "status"));
  auto it = o.find("authorizations");
  if (it == o.end()) fail_json("missing field `authorizations`");
  if (!it->value().is_array()) fail_json("invalid type for `authorizations`, expected an array");
  for (const auto& a : it->value().get_array()) {
    if (!a.is_string()) fail_json("invalid type for `authorizations`, expected strings");
    s.authorizations.emplace_back(a.get_string());
  }
  s.finalize = req_string(o, "finalize");
  s.certificate = opt_string(o, "certificate");
  if (auto e = o.find("error"); e != o.end() && !e->value().is_null()) s.error = parse_problem_value(e->value());
  return s;
}

Authorization parse_authorization(std::string_view body) {
  json::value v = parse_body(body);
  const auto& o = as_object(v, "authorization");
  Authorization a;
  auto id = o.find("identifier");
  if (id == o.end()) fail_json("missing field `identifier`");
  a.identifier = parse_identifier(id->value());
  a.status = parse_authz_status(req_string(o, "status"));
  auto ch = o.find("challenges");
  if (ch == o.end()) fail_json("missing field `challenges`");
  if (!ch->value().is_array()) fail_json("invalid type for `challenges`, expected an array");
  for (const auto& c : ch->value().get_array()) {
    const auto& co = as_object(c, "challenge");
    Challenge x;
    x.type = req_string(co, "type");
    x.url = req_string(co, "url");
    x.token = opt_string(co, "token").value_or("");
    if (auto e = co.find("error"); e != co.end() && !e->value().is_null()) x.error = parse_problem_value(e->value());
    a.challenges.push_back(std::move(x));
  }
  return a;
}

DirectoryUrls parse_directory_object(const json::object& o) {
  DirectoryUrls d;
  d.new_nonce = req_string(o, "newNonce");
  d.new_account = req_string(o, "newAccount");
  d.new_order = req_string(o, "newOrder");
  d.new_authz = opt_string(o, "newAuthz");
  d.revoke_cert = opt_string(o, "revokeCert");
  d.key_change = opt_string(o, "keyChange");
  d.renewal_info = opt_string(o, "renewalInfo");
  if (auto m = o.find("meta"); m != o.end() && !m->value().is_null() && !m->value().is_object())
    fail_json("invalid type for `meta`, expected an object");
  return d;
}

bool is_success(int status) { return status >= 200 && status < 300; }

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// A URL the CA hands back to be kept (the account URL is stored and read back as UTF-8
// text; an order URL is polled): absolute, https, with a host, printable ASCII only.
bool usable_location(std::string_view url) {
  if (!starts_with_https(url)) return false;
  const std::string_view rest = url.substr(8);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The account key signs the requests and the CA's answers are trusted: plain HTTP,
// whether configured or handed back by the CA, would give both to anyone on the path.
void check_https(std::string_view url) {
  if (!starts_with_https(url))
    throw Error(fmt::format("invalid URI: not https: {}", quote(cut_body_text(url))));
}

// A Replay-Nonce is base64url text; anything else would go into the next JWS header.
bool usable_nonce(std::string_view nonce) {
  return !nonce.empty() && std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The problem document of a refused request.
Problem problem_of(const http::Response& r) {
  json::value v = parse_body(r.body);
  return parse_problem_value(v);
}

// Retry-After as delta-seconds or an HTTP date; none when absent or unreadable. A time a
// year or more away counts as one year away: past the poll's deadline all the same, and
// clock arithmetic on the CA's figure cannot overflow.
std::optional<std::chrono::steady_clock::time_point> retry_after(const http::Response& r, Clock& clock) {
  constexpr std::chrono::seconds kFar = std::chrono::hours(24 * 366);
  auto value = r.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  const std::string& v = *value;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 9) return clock.now() + kFar;
    return clock.now() + std::min(std::chrono::seconds(std::stoll(v)), kFar);
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wday[4] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(v.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &hh, &mm, &ss, zone) != 8 ||
      std::string_view(zone) != "GMT")
    return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == mon) month = i;
  if (month < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month + 1)),
                                  std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  auto when = std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
  // Compared in whole seconds first: nanoseconds since 1970 overflow for years past 2262.
  auto wall = clock.wall_now();
  auto wall_s = std::chrono::floor<std::chrono::seconds>(wall);
  auto delta = std::clamp<std::chrono::seconds>(when - wall_s, -kFar, kFar);
  return clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delta) -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - wall_s);
}

class CurlTransport : public HttpTransport {
 public:
  Task<http::Response> send(http::Request request) override { co_return co_await http::send(std::move(request)); }
};

Environment complete(Environment env) {
  if (!env.transport) env.transport = curl_transport();
  if (!env.clock) env.clock = real_clock();
  return env;
}

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() { return std::make_shared<CurlTransport>(); }

// ---------------------------------------------------------------- texts

std::string identifier_text(const Identifier& id) {
  if (id.type == "ip") {
    if (auto ip = parse_ip(id.value)) return ip->to_string();
  }
  return id.value;
}

std::string problem_text(const Problem& p) {
  auto detail_and_type = [](std::string& out, const std::optional<std::string>& detail,
                            const std::optional<std::string>& type) {
    if (detail) out += ": " + *detail;
    if (type) out += " (" + *type + ")";
  };
  std::string out = "API error";
  detail_and_type(out, p.detail, p.type);
  if (!p.subproblems.empty()) {
    out += fmt::format(": {} subproblems: ", p.subproblems.size());
    for (size_t i = 0; i < p.subproblems.size(); ++i) {
      const auto& s = p.subproblems[i];
      if (i) out += ", ";
      out += "for \"" + (s.identifier ? identifier_text(*s.identifier) : std::string()) + "\"";
      detail_and_type(out, s.detail, s.type);
    }
  }
  return cut_body_text(out);
}

// ---------------------------------------------------------------- credentials

Credentials parse_credentials(std::string_view text) {
  // Only the four members are read, so only they must not repeat; other members are
  // skipped unread, repeated or not.
  static constexpr std::string_view kMembers[] = {"id", "key_pkcs8", "directory", "urls"};
  quillon::json::Reader reader(text);
  if (reader.peek() != quillon::json::Kind::Object) throw Error("invalid type: expected a credentials object");
  json::object o;
  reader.begin_object();
  while (auto name = reader.next_member()) {
    if (std::find(std::begin(kMembers), std::end(kMembers), *name) == std::end(kMembers)) {
      reader.skip_value();
      continue;
    }
    if (o.contains(*name)) reader.fail_data(fmt::format("duplicate field `{}`", *name));
    quillon::json::Reader::PathSegment segment(reader, *name);
    o.emplace(*name, quillon::json::read_value(reader));
  }
  reader.finish();
  auto need_string = [&](std::string_view name) -> std::string {
    auto it = o.find(name);
    if (it == o.end()) throw Error(fmt::format("missing field `{}`", name));
    if (!it->value().is_string()) throw Error(fmt::format("invalid type for `{}`, expected a string", name));
    return std::string(it->value().get_string());
  };
  Credentials c;
  c.id = need_string("id");
  std::string key = need_string("key_pkcs8");
  c.key_pkcs8 = with_context("key_pkcs8", [&] { return base64url_decode(key); });
  if (auto it = o.find("directory"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) throw Error("invalid type for `directory`, expected a string or null");
    c.directory = std::string(it->value().get_string());
  }
  if (auto it = o.find("urls"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) throw Error("invalid type for `urls`, expected an object or null");
    try {
      c.urls = parse_directory_object(it->value().get_object());
    } catch (const Error& e) {
      // The directory reader's texts are the client's; here they belong to the document.
      constexpr std::string_view prefix = "failed to (de)serialize JSON: ";
      std::string m = e.message();
      if (m.starts_with(prefix)) m.erase(0, prefix.size());
      throw Error("urls: " + m);
    }
  }
  return c;
}

std::string write_credentials(const Credentials& c) {
  json::object o;
  o["id"] = c.id;
  o["key_pkcs8"] = base64url_encode(c.key_pkcs8);
  if (c.directory)
    o["directory"] = *c.directory;
  else
    o["directory"] = nullptr;
  return json::serialize(o);
}

// ---------------------------------------------------------------- account

struct Account::Key {
  PkeyPtr pkey;
  std::string jwk;         // {"crv":..,"kty":..,"x":..,"y":..}: the thumbprint's input too
  std::string thumbprint;  // base64url SHA-256 of jwk

  explicit Key(PkeyPtr k) : pkey(std::move(k)) {
    jwk = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", bn_field(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X),
                      bn_field(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
    thumbprint = base64url_encode(sha256(jwk));
  }

  // ES256: the raw r‖s form of JWS, not DER.
  std::string sign(std::string_view input) const {
    OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
      throw Error(std::string(kCryptoFailed));
    std::vector<unsigned char> der(len);
    if (EVP_DigestSign(ctx.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
      throw Error(std::string(kCryptoFailed));
    const unsigned char* p = der.data();
    OpensslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
    if (!sig) throw Error(std::string(kCryptoFailed));
    std::vector<uint8_t> raw(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
      throw Error(std::string(kCryptoFailed));
    return base64url_encode(raw);
  }
};

namespace {

std::unique_ptr<Account::Key> key_from_pkcs8(const std::vector<uint8_t>& der);

}  // namespace

Account::Account() = default;
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Task<http::Response> Account::exchange(http::Request request) {
  check_https(request.url);
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.timeout = 30s;
  request.follow_redirects = false;
  std::optional<http::Response> response;
  std::optional<Error> failure;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (const http::HttpError& e) {
    // The transport's text can hold bytes of the URL, which the CA chose.
    const std::string text = utf8_lossy(e.render());
    failure = Error(e.invalid_url() ? fmt::format("invalid URI: {}", text)
                                    : fmt::format("HTTP request failure: {}", text));
  } catch (...) {
    failure = Error(utf8_lossy(current_error().render()));
  }
  if (failure) throw *failure;
  co_return std::move(*response);
}

Task<std::string> Account::nonce() {
  if (nonce_) co_return std::exchange(nonce_, std::nullopt).value();
  http::Request req;
  req.method = http::Method::Get;
  req.url = urls_.new_nonce;
  http::Response r = co_await exchange(std::move(req));
  if (!is_success(r.status)) throw Error(problem_text(problem_of(r)));
  auto n = r.header("Replay-Nonce");
  if (!n || !usable_nonce(*n)) throw Error("no nonce found");
  co_return *n;
}

Task<http::Response> Account::post(const std::string& url, const std::optional<std::string>& payload, bool use_jwk) {
  check_https(url);  // before a nonce is spent on it
  std::string payload64 = payload ? base64url_encode(*payload) : std::string();
  for (int attempt = 1;; ++attempt) {
    std::string n = co_await nonce();
    json::object header;
    header["alg"] = "ES256";
    std::string header_text = json::serialize(header);
    header_text.pop_back();  // the key goes in as pre-rendered text
    if (use_jwk)
      header_text += ",\"jwk\":" + key_->jwk;
    else
      header_text += ",\"kid\":" + json::serialize(json::value(id_));
    header_text += ",\"nonce\":" + json::serialize(json::value(n));
    header_text += ",\"url\":" + json::serialize(json::value(url)) + "}";
    std::string protected64 = base64url_encode(header_text);
    std::string signature = key_->sign(protected64 + "." + payload64);
    json::object body;
    body["protected"] = protected64;
    body["payload"] = payload64;
    body["signature"] = signature;

    http::Request req;
    req.method = http::Method::Post;
    req.url = url;
    req.headers.push_back({"Content-Type", std::string(kJoseJson)});
    req.body = json::serialize(body);
    http::Response r = co_await exchange(std::move(req));
    if (auto fresh = r.header("Replay-Nonce"); fresh && usable_nonce(*fresh)) nonce_ = *fresh;
    if (is_success(r.status)) co_return r;
    Problem p = problem_of(r);
    if (r.status == 400 && p.type == kBadNonce && attempt < kNonceAttempts) continue;
    throw Error(problem_text(p));
  }
}

Task<Account> Account::restore(const Credentials& credentials, Environment env) {
  env = complete(std::move(env));
  Account a;
  a.transport_ = env.transport;
  a.clock_ = env.clock;
  a.id_ = credentials.id;
  a.key_ = key_from_pkcs8(credentials.key_pkcs8);
  if (credentials.directory) {
    http::Request req;
    req.url = *credentials.directory;
    http::Response r = co_await a.exchange(std::move(req));
    if (!is_success(r.status)) throw Error(problem_text(problem_of(r)));
    json::value v = parse_body(r.body);
    a.urls_ = parse_directory_object(as_object(v, "directory"));
  } else if (credentials.urls) {
    a.urls_ = *credentials.urls;
  } else {
    throw Error("no server URLs found");
  }
  co_return a;
}

Task<std::pair<Account, Credentials>> Account::create(std::vector<std::string> contact, std::string directory_url,
                                                      Environment env) {
  env = complete(std::move(env));
  Account a;
  a.transport_ = env.transport;
  a.clock_ = env.clock;
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) throw Error(std::string(kCryptoFailed));
  Credentials creds;
  creds.key_pkcs8 = to_pkcs8_der(pkey.get());
  a.key_ = std::make_unique<Key>(std::move(pkey));

  http::Request req;
  req.url = directory_url;
  http::Response dir = co_await a.exchange(std::move(req));
  if (!is_success(dir.status)) throw Error(problem_text(problem_of(dir)));
  json::value v = parse_body(dir.body);
  a.urls_ = parse_directory_object(as_object(v, "directory"));

  json::object payload;
  json::array contacts;
  for (auto& c : contact) contacts.emplace_back(c);
  payload["contact"] = std::move(contacts);
  payload["termsOfServiceAgreed"] = true;
  http::Response r = co_await a.post(a.urls_.new_account, json::serialize(payload), true);
  auto location = r.header("Location");
  // Checked before anything is stored: a stored URL that cannot be read back would fail
  // every later renewal, and no second account may be created to replace it.
  if (!location || !usable_location(*location)) throw Error("failed to get account URL");
  a.id_ = *location;
  creds.id = a.id_;
  creds.directory = std::move(directory_url);
  co_return std::pair<Account, Credentials>(std::move(a), std::move(creds));
}

std::string Account::key_authorization(std::string_view token) const {
  return std::string(token) + "." + key_->thumbprint;
}

std::string Account::dns_value(std::string_view token) const {
  return base64url_encode(sha256(key_authorization(token)));
}

Task<std::pair<std::string, OrderState>> Account::new_order(const std::vector<Identifier>& identifiers) {
  json::array ids;
  for (const auto& id : identifiers) ids.push_back(json::object{{"type", id.type}, {"value", id.value}});
  json::object payload;
  payload["identifiers"] = std::move(ids);
  http::Response r = co_await post(urls_.new_order, json::serialize(payload));
  auto location = r.header("Location");
  if (!location || !usable_location(*location)) fail_missing("no order URL found");
  co_return std::pair<std::string, OrderState>(*location, parse_order(r.body));
}

Task<Authorization> Account::authorization(const std::string& url) {
  http::Response r = co_await post(url, std::nullopt);
  co_return parse_authorization(r.body);
}

Task<void> Account::set_ready(const std::string& challenge_url) {
  co_await post(challenge_url, std::string("{}"));
}

Task<void> Account::finalize(const std::string& finalize_url, const std::vector<uint8_t>& csr_der) {
  json::object payload;
  payload["csr"] = base64url_encode(csr_der);
  http::Response r = co_await post(finalize_url, json::serialize(payload));
  (void)parse_order(r.body);
}

Task<OrderState> Account::order(const std::string& order_url) {
  http::Response r = co_await post(order_url, std::nullopt);
  co_return parse_order(r.body);
}

Task<OrderState> Account::fetch_order(const std::string& order_url,
                                      std::optional<std::chrono::steady_clock::time_point>& next_retry) {
  http::Response r = co_await post(order_url, std::nullopt);
  next_retry = retry_after(r, *clock_);
  co_return parse_order(r.body);
}

Task<OrderState> Account::poll(const std::string& order_url, PollPolicy policy, bool certificate) {
  auto deadline = clock_->now() + policy.timeout;
  std::chrono::duration<double> wait = policy.first_wait;
  std::optional<std::chrono::steady_clock::time_point> next_retry;
  for (;;) {
    if (next_retry && *next_retry > clock_->now()) {
      if (*next_retry > deadline) throw Error(std::string(kTimedOut));
      co_await clock_->sleep_until(*next_retry);
    } else {
      co_await clock_->sleep_until(clock_->now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
      wait *= static_cast<double>(policy.growth);
      if (clock_->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait) > deadline)
        throw Error(std::string(kTimedOut));
    }
    OrderState s = co_await fetch_order(order_url, next_retry);
    // An order that failed validation can carry the failing authorization's problem too
    // (pebble does); it is still an invalid order, whose names the caller lists, so that
    // a renewal can fall back to the names that passed.
    if (!certificate && (s.status == OrderStatus::Ready || s.status == OrderStatus::Invalid)) co_return s;
    if (s.error) throw Error(problem_text(*s.error));
    if (certificate && (s.status == OrderStatus::Valid || s.status == OrderStatus::Invalid)) co_return s;
  }
}

Task<OrderStatus> Account::poll_ready(const std::string& order_url, PollPolicy policy) {
  OrderState s = co_await poll(order_url, policy, false);
  co_return s.status;
}

Task<std::string> Account::poll_certificate(const std::string& order_url, PollPolicy policy) {
  OrderState s = co_await poll(order_url, policy, true);
  if (s.status == OrderStatus::Invalid) fail_missing("invalid order state");
  if (!s.certificate) fail_missing("no certificate URL found");
  http::Response r = co_await post(*s.certificate, std::nullopt);
  // Certificates are PEM, so anything but UTF-8 is a corrupt answer.
  const auto& b = r.body;
  if (!is_valid_utf8(b)) fail_missing("unable to decode certificate as UTF-8");
  if (b.empty()) fail_missing("no certificates received from ACME CA");
  co_return b;
}

namespace {

std::unique_ptr<Account::Key> key_from_pkcs8(const std::vector<uint8_t>& der) {
  PkeyPtr pkey = from_pkcs8_der(der);
  if (!pkey || !EVP_PKEY_is_a(pkey.get(), "EC")) throw Error(std::string(kInvalidKey));
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1")
    throw Error(std::string(kInvalidKey));
  try {
    return std::make_unique<Account::Key>(std::move(pkey));
  } catch (...) {
    throw Error(std::string(kInvalidKey));
  }
}

}  // namespace

// ---------------------------------------------------------------- stored account

Task<Account> load_or_create_account(db::Connection& conn, std::string directory_url, std::string contact_email,
                                     Environment env) {
  std::optional<std::string> stored = get_config_value(conn, kCredentialsKey);
  if (stored) {
    LOG_INFO(kTarget, "loaded ACME account credentials from DB");
    Credentials creds = with_context("deserialize stored ACME account credentials",
                                     [&] { return parse_credentials(*stored); });
    std::optional<std::string> failure;
    try {
      env = complete(std::move(env));
    } catch (...) {
      failure = "build account: " + current_error().render();
    }
    if (failure) throw Error(*failure);
    std::optional<Account> account;
    try {
      account.emplace(co_await Account::restore(creds, env));
    } catch (...) {
      failure = "restore ACME account: " + current_error().render();
    }
    if (failure) throw Error(*failure);
    co_return std::move(*account);
  }

  LOG_INFO(kTarget, "creating ACME account", logging::plain("directory", directory_url),
           logging::plain("contact", contact_email));
  std::vector<std::string> contact{"mailto:" + contact_email};
  std::optional<std::string> failure;
  try {
    env = complete(std::move(env));
  } catch (...) {
    failure = "build account: " + current_error().render();
  }
  if (failure) throw Error(*failure);
  std::optional<std::pair<Account, Credentials>> created;
  try {
    created.emplace(co_await Account::create(std::move(contact), directory_url, env));
  } catch (...) {
    failure = "create ACME account: " + current_error().render();
  }
  if (failure) throw Error(*failure);
  std::string text = with_context("serialize ACME account credentials", [&] { return write_credentials(created->second); });
  set_config_value(conn, kCredentialsKey, text);
  log_event(conn, std::nullopt, "acme-account", std::string("created and persisted"));
  co_return std::move(created->first);
}

// ---------------------------------------------------------------- HTTP-01 files

namespace {

// On Windows these names open a device wherever they appear in a path, so a CA could
// send our write to a port instead of the challenge directory. Refused on every platform
// alike; real tokens are far longer.
bool windows_device_name(std::string_view token) {
  std::string upper;
  for (char c : token) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool valid_token(std::string_view token) {
  if (token.empty() || windows_device_name(token)) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void check_token(std::string_view token) {
  if (!valid_token(token))
    throw Error(fmt::format("invalid challenge token {}", quote(cut_body_text(token))));
}

std::string path_text(const std::filesystem::path& p) { return path_to_utf8(p); }



}  // namespace

Task<void> HttpChallengeResponder::present(std::string domain, std::string token, std::string value) {
  check_token(token);
  std::filesystem::path file = dir_ / token;
  std::filesystem::path dir = dir_;
  if (!dir.empty()) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto make_dir = [dir]() {
      std::error_code e;
      std::filesystem::create_directories(dir, e);
      if (!e && !std::filesystem::is_directory(dir, e) && !e) e = std::make_error_code(std::errc::not_a_directory);
      return e;
    };
    std::error_code ec = co_await run_file_step(std::move(make_dir));
    if (ec) throw Error(fmt::format("create {}", path_text(dir)), file_step_text(ec));
  }
  auto write = [file, value]() {
#ifdef _WIN32
    std::FILE* f = _wfopen(file.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(file.c_str(), "wb");
#endif
    if (!f) return std::error_code(errno, std::system_category());
    std::error_code e;
    if (!value.empty() && std::fwrite(value.data(), 1, value.size(), f) != value.size())
      e = std::error_code(errno, std::system_category());
    if (std::fclose(f) != 0 && !e) e = std::error_code(errno, std::system_category());
    // A failed present leaves nothing behind: issuance cleans up only what was published.
    if (e) {
#ifdef _WIN32
      _wunlink(file.c_str());
#else
      ::unlink(file.c_str());
#endif
    }
    return e;
  };
  std::error_code ec = co_await run_file_step(std::move(write));
  if (ec) throw Error(fmt::format("write {}", path_text(file)), file_step_text(ec));
  LOG_DEBUG(kTarget, "http-01 challenge file written", logging::plain("path", path_text(file)));
}

Task<void> HttpChallengeResponder::cleanup(std::string domain, std::string token) {
  check_token(token);
  std::filesystem::path file = dir_ / token;
  auto remove = [file]() {
    // unlink, not remove(): only the file goes, never a directory of the token's name.
#ifdef _WIN32
    int rc = _wunlink(file.c_str());
#else
    int rc = ::unlink(file.c_str());
#endif
    if (rc == 0 || errno == ENOENT) return std::error_code();
    return std::error_code(errno, std::system_category());
  };
  std::error_code ec = co_await run_file_step(std::move(remove));
  if (ec) throw Error(fmt::format("remove {}", path_text(file)), file_step_text(ec));
}

// ---------------------------------------------------------------- key and request

std::string pkcs8_pem_crlf(const std::vector<uint8_t>& der) {
  std::string body = base64_encode(der);
  std::string out = "-----BEGIN PRIVATE KEY-----\r\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\r\n";
  out += "-----END PRIVATE KEY-----\r\n";
  return out;
}

std::vector<uint8_t> build_csr(const std::vector<std::string>& names, const std::vector<uint8_t>& key_pkcs8) {
  if (names.empty()) throw Error("certificate request builder: no names");
  // Request parameters: every name an ASCII DNS name or an IP address.
  OpensslPtr<GENERAL_NAMES> sans(sk_GENERAL_NAME_new_null());
  if (!sans) throw Error(std::string(kCryptoFailed));
  for (const auto& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) throw Error(std::string(kCryptoFailed));
    ASN1_STRING* s = nullptr;
    if (auto ip = parse_ip(name)) {
      s = ASN1_OCTET_STRING_new();
      int n = ip->is_v4() ? 4 : 16;
      if (!s || !ASN1_OCTET_STRING_set(s, ip->bytes.data(), n)) {
        ASN1_STRING_free(s);
        GENERAL_NAME_free(gn);
        throw Error(std::string(kCryptoFailed));
      }
      GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    } else {
      if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        GENERAL_NAME_free(gn);
        throw Error("certificate request builder: request parameters",
                    fmt::format("{} is not an ASCII DNS name", quote(name)));
      }
      s = ASN1_IA5STRING_new();
      if (!s || !ASN1_STRING_set(s, name.data(), int(name.size()))) {
        ASN1_STRING_free(s);
        GENERAL_NAME_free(gn);
        throw Error(std::string(kCryptoFailed));
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(sans.get(), gn);
  }

  PkeyPtr key = from_pkcs8_der(key_pkcs8);
  if (!key) throw Error("certificate request builder: key pair from the RSA PKCS#8 key", std::string(kInvalidKey));

  auto fail_request = [](std::string_view why) {
    throw Error("certificate request builder: signed request", openssl_reason(why));
  };
  OpensslPtr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) fail_request("request allocation failed");
  // A UTF8String set directly: the string-table path would refuse a common name over 64
  // characters, and a certificate authority takes the names from the subjectAltName anyway.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const std::string& cn = names.front();
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1, 0) != 1)
    fail_request("subject");
  STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
  int added = X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT);
  OpensslPtr<STACK_OF(X509_EXTENSION)> exts(raw_exts);
  if (added != 1) fail_request("subjectAltName");
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) fail_request("extensions");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) fail_request("public key");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) fail_request("signature");
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) fail_request("DER encoding");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509_REQ(req.get(), &p);
  return der;
}

// ---------------------------------------------------------------- issuance

IssueError IssueError::validation_failed(std::vector<FailedName> failed) {
  std::string text = "validation failed";
  for (size_t i = 0; i < failed.size(); ++i)
    text += fmt::format("{}{}: {}", i ? "; " : ": ", failed[i].name, failed[i].error);
  return IssueError(Error(std::move(text)), Kind::ValidationFailed, std::move(failed));
}

IssueError IssueError::other(const Error& error) { return IssueError(error, Kind::Other, {}); }

namespace {

std::string short_type_name(std::string_view type) {
  if (type == "http-01") return "Http01";
  if (type == "dns-01") return "Dns01";
  if (type == "tls-alpn-01") return "TlsAlpn01";
  return std::string(type);
}

[[noreturn]] void fail_flat(std::string_view prefix) {
  throw IssueError::other(Error(fmt::format("{}{}", prefix, current_error().render())));
}

struct Presented {
  std::string name;
  std::string token;
};

Task<void> cleanup_pass(ChallengeProvider& provider, const std::vector<Presented>& pairs) {
  for (const auto& p : pairs) {
    std::optional<Error> failure;
    try {
      co_await provider.cleanup(p.name, p.token);
    } catch (...) {
      failure = current_error();
    }
    if (failure)
      LOG_WARN(kTarget, "challenge cleanup failed", logging::plain("domain", cut_body_text(p.name)),
               logging::plain("token", cut_body_text(p.token)), logging::plain("error", failure->message()));
  }
}

std::string failure_of(const Authorization& a) {
  switch (a.status) {
    case AuthorizationStatus::Invalid:
      for (const auto& c : a.challenges)
        if (c.error && c.error->detail) return cut_body_text(*c.error->detail);
      return "invalid";
    case AuthorizationStatus::Revoked: return "revoked";
    case AuthorizationStatus::Expired: return "expired";
    case AuthorizationStatus::Deactivated: return "deactivated";
    case AuthorizationStatus::Pending: return "still pending";
    case AuthorizationStatus::Valid: break;
  }
  return "";
}

}  // namespace

Task<IssuedCertificate> issue_certificate(Account& account, const std::vector<std::string>& names,
                                          std::shared_ptr<ChallengeProvider> provider) {
  std::vector<Identifier> identifiers;
  for (const auto& n : names) identifiers.push_back({"dns", n});

  std::string order_url;
  OrderState order;
  try {
    std::tie(order_url, order) = co_await account.new_order(identifiers);
  } catch (...) {
    fail_flat("new_order: ");
  }
  // One authorization per identifier: a longer list is the CA's to choose, and every entry
  // is fetched, here and again after a failed order.
  if (order.authorizations.size() > identifiers.size())
    throw IssueError::other(Error(fmt::format("the CA's order lists {} authorizations for {} identifiers",
                                              order.authorizations.size(), identifiers.size())));

  const std::string type = provider->challenge_type();
  std::vector<Presented> presented;
  // Responses published before an early failure are withdrawn too: `at_risk` is the pair
  // whose present succeeded but whose ready report has not. A present that fails has
  // removed what it wrote, so its pair is never cleaned up (nor warned about).
  std::optional<Presented> at_risk;
  std::exception_ptr early;
  try {
    for (const auto& url : order.authorizations) {
      Authorization authz;
      try {
        authz = co_await account.authorization(url);
      } catch (...) {
        fail_flat("fetch authorization: ");
      }
      if (authz.status == AuthorizationStatus::Valid) continue;
      std::string name = identifier_text(authz.identifier);
      // The CA names the identifier: its texts hold it only cut.
      const std::string shown = cut_body_text(name);
      auto ch = std::find_if(authz.challenges.begin(), authz.challenges.end(),
                             [&](const Challenge& c) { return c.type == type; });
      if (ch == authz.challenges.end())
        throw IssueError::other(
            Error(fmt::format("no {} challenge offered for {}", short_type_name(type), shown)));
      std::string value = type == "dns-01" ? account.dns_value(ch->token) : account.key_authorization(ch->token);
      try {
        co_await provider->present(name, ch->token, value);
      } catch (...) {
        throw IssueError::other(
            current_error().context(fmt::format("setup {} for {}", short_type_name(type), shown)));
      }
      at_risk = Presented{name, ch->token};
      try {
        co_await account.set_ready(ch->url);
      } catch (...) {
        throw IssueError::other(Error(fmt::format("set_ready for {}: {}", shown, current_error().render())));
      }
      presented.push_back(std::move(*at_risk));
      at_risk.reset();
    }
  } catch (...) {
    early = std::current_exception();
  }
  if (early) {
    if (at_risk) presented.push_back(std::move(*at_risk));
    co_await cleanup_pass(*provider, presented);
    std::rethrow_exception(early);
  }

  std::optional<OrderStatus> status;
  std::optional<Error> poll_failure;
  try {
    status = co_await account.poll_ready(order_url);
  } catch (...) {
    poll_failure = current_error();
  }
  co_await cleanup_pass(*provider, presented);
  if (poll_failure) throw IssueError::other(Error("poll_ready: " + poll_failure->render()));

  if (*status != OrderStatus::Ready && *status != OrderStatus::Valid) {
    std::vector<FailedName> failed;
    for (const auto& url : order.authorizations) {
      Authorization authz;
      try {
        authz = co_await account.authorization(url);
      } catch (...) {
        fail_flat("re-fetch authorization: ");
      }
      if (authz.status == AuthorizationStatus::Valid) continue;
      failed.push_back({cut_body_text(identifier_text(authz.identifier)), failure_of(authz)});
    }
    throw IssueError::validation_failed(std::move(failed));
  }

  // Names first: a name that cannot go into the request fails before any key is made.
  for (const auto& n : names)
    if (!parse_ip(n) && !std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      throw IssueError::other(Error("certificate request builder: request parameters",
                                    fmt::format("{} is not an ASCII DNS name", quote(n))));

  std::vector<uint8_t> key_der;
  try {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    if (!rsa) throw Error(openssl_reason(kCryptoFailed));
    key_der = with_context("encode PKCS#8 DER", [&] { return to_pkcs8_der(rsa.get()); });
  } catch (const Error& e) {
    throw IssueError::other(e.chain().front() == "encode PKCS#8 DER" ? e : e.context("generate RSA-2048"));
  }
  std::vector<uint8_t> csr;
  try {
    csr = build_csr(names, key_der);
  } catch (...) {
    throw IssueError::other(current_error());
  }
  std::string key_pem = pkcs8_pem_crlf(key_der);

  try {
    co_await account.finalize(order.finalize, csr);
  } catch (...) {
    fail_flat("finalize_csr: ");
  }
  std::string chain;
  try {
    chain = co_await account.poll_certificate(order_url);
  } catch (...) {
    fail_flat("poll_certificate: ");
  }
  co_return IssuedCertificate{std::move(chain), std::move(key_pem), names, {}};
}

// ---------------------------------------------------------------- fallback

std::vector<std::string> surviving_names(const std::vector<std::string>& names, const std::vector<FailedName>& failed) {
  std::vector<std::string> survivors;
  for (const auto& name : names) {
    const bool dropped =
        std::any_of(failed.begin(), failed.end(), [&](const FailedName& f) { return f.name == name; });
    if (!dropped) survivors.push_back(name);
  }
  return survivors;
}

namespace {

// "name: error; name: error"
std::string failure_list(const std::vector<FailedName>& failed) {
  std::string text;
  for (size_t i = 0; i < failed.size(); ++i) text += fmt::format("{}{}: {}", i ? "; " : "", failed[i].name, failed[i].error);
  return text;
}

// The failed names of a ValidationFailed, or nothing for every other failure (which the
// caller passes on untouched).
std::optional<std::vector<FailedName>> validation_failures(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const IssueError& e) {
    if (e.kind() == IssueError::Kind::ValidationFailed) return e.failed();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

Task<IssuedCertificate> issue_with_fallback(Account& account, std::vector<std::string> names,
                                            std::shared_ptr<ChallengeProvider> provider, Issuer issue) {
  if (names.empty()) throw Error("no SANs to request");
  std::exception_ptr first_error;
  try {
    co_return co_await issue(account, names, provider);
  } catch (...) {
    first_error = std::current_exception();
  }
  std::optional<std::vector<FailedName>> first_failed = validation_failures(first_error);
  if (!first_failed) std::rethrow_exception(first_error);
  if (first_failed->size() >= names.size())
    throw Error(fmt::format("all {} SANs failed ACME validation: {}", first_failed->size(), failure_list(*first_failed)));

  std::vector<std::string> survivors = surviving_names(names, *first_failed);
  LOG_WARN(kTarget, "partial fallback: retrying with surviving SANs", logging::plain("requested", names.size()),
           logging::plain("survivors", survivors.size()), logging::plain("dropped", first_failed->size()));

  std::exception_ptr second_error;
  try {
    IssuedCertificate cert = co_await issue(account, survivors, provider);
    cert.failed.insert(cert.failed.end(), first_failed->begin(), first_failed->end());
    co_return cert;
  } catch (...) {
    second_error = std::current_exception();
  }
  std::optional<std::vector<FailedName>> second_failed = validation_failures(second_error);
  if (!second_failed) std::rethrow_exception(second_error);
  throw Error(fmt::format("fallback retry still had {} failing SANs: {}", second_failed->size(),
                          failure_list(*second_failed)));
}

}  // namespace quillon::acme
