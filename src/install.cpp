#include "install.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "cgp_parser.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "openssl_ptr.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

constexpr std::string_view kTarget = "quillon::install";

constexpr std::string_view kPkcs1Header = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kPkcs8Header = "-----BEGIN PRIVATE KEY-----";

// PEM text may carry words outside its blocks, and the chain comes from the CA as it is.
// Only base64 characters may reach the command line, where a quote or a semicolon
// would end the value and start settings of its own.
void check_base64_text(std::string_view body, std::string_view what) {
  const bool clean = std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  if (!clean) throw Error(fmt::format("{} PEM holds text that is not base64", what));
}

std::string quoted_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  out += '"';
  out += body;
  out += '"';
  return out;
}

// The reason OpenSSL gives for its last failure, and the queue left empty for the next caller.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? std::string(reason) : std::string(fallback);
  ERR_clear_error();
  return text;
}

// Key material passes through these buffers, so they are wiped before release. They come
// from OpenSSL's secure heap once a process sets one up, so only its own free may take them.
struct SecretBytes {
  unsigned char* data = nullptr;
  long size = 0;
  ~SecretBytes() {
    if (data != nullptr) OPENSSL_secure_clear_free(data, static_cast<size_t>(size));
  }
};

std::string pkcs8_to_pkcs1_pem(std::string_view key_pem) {
  OpensslPtr<EVP_PKEY> key;
  try {
    OpensslPtr<BIO> in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!in) throw Error(openssl_reason("out of memory"));
    // Only the block labelled PRIVATE KEY counts; other blocks in the text are skipped.
    char* name = nullptr;
    SecretBytes der;
    if (PEM_bytes_read_bio_secmem(&der.data, &der.size, &name, PEM_STRING_PKCS8INF, in.get(), nullptr,
                                  nullptr) != 1) {
      throw Error(openssl_reason("no PRIVATE KEY block"));
    }
    OPENSSL_secure_free(name);
    const unsigned char* p = der.data;
    OpensslPtr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size));
    if (!info) throw Error(openssl_reason("malformed PKCS#8 structure"));
    key.reset(EVP_PKCS82PKEY(info.get()));
    if (!key) throw Error(openssl_reason("unsupported key in PKCS#8 structure"));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      throw Error(fmt::format("the key is {}, not RSA", type != nullptr ? type : "of another type"));
    }
  } catch (...) {
    rethrow_with_context("parse PKCS#8 private key (not RSA?)");
  }
  try {
    OpensslPtr<BIO> out(BIO_new(BIO_s_secmem()));
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                     nullptr) != 1) {
      throw Error(openssl_reason("PKCS#1 encoding failed"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  } catch (...) {
    rethrow_with_context("encode PKCS#1 PEM");
  }
}

Task<CertInfo> verify_install(CliSession& session, const std::string& domain) {
  const SettingsDict settings = co_await get_domain_effective_settings(session, domain);
  const auto found = settings.find("SecureCertificate");
  if (found == settings.end()) throw Error(fmt::format("no SecureCertificate set on {}", domain));
  const std::string value = unquote(found->second);
  const std::string_view body = trim_white_space(value);
  if (body.empty()) throw Error(fmt::format("empty SecureCertificate on {}", domain));
  const std::vector<uint8_t> der = with_context(
      "base64 decode SecureCertificate", [&] { return base64_decode(body, Base64Alphabet::Standard, true); });
  co_return parse_cert_der(der);
}

Task<CertInfo> install(CliSession& session, const std::string& domain, const std::string& cert_pem,
                       const std::string& key_pem, const std::optional<std::string>& chain_pem) {
  const CertInfo sent =
      with_context("parse input cert before install", [&] { return parse_cert_pem(cert_pem); });
  const std::string pkcs1 = ensure_pkcs1_key(key_pem);

  // The key goes second so that the start of the command, which is all the trace shows,
  // never reaches it.
  const std::string cert_body = pem_body(cert_pem);
  check_base64_text(cert_body, "certificate");
  const std::string key_body = pem_body(pkcs1);
  check_base64_text(key_body, "key");
  std::optional<std::string> chain_body;
  if (chain_pem) {
    chain_body = pem_body(*chain_pem);
    check_base64_text(*chain_body, "chain");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("SecureCertificate", quoted_body(cert_body));
  pairs.emplace_back("PrivateSecureKey", quoted_body(key_body));
  pairs.emplace_back("CertificateType", std::string(kCertTypeEnabled));
  if (chain_body) pairs.emplace_back("CAChain", quoted_body(*chain_body));

  const CliReply reply = co_await update_domain_settings(session, domain, std::move(pairs));
  LOG_INFO(kTarget, "UPDATEDOMAINSETTINGS reply (will verify regardless)", logging::plain("domain", domain),
           logging::plain("code", reply.code), logging::plain("msg", cut_body_text(reply.text)));

  std::optional<CertInfo> stored;
  try {
    stored = co_await verify_install(session, domain);
  } catch (...) {
    rethrow_with_context("verify install via re-GET");
  }
  if (stored->fingerprint != sent.fingerprint) {
    throw Error(fmt::format("install verification failed for {}: sent fingerprint {} but CGP has {}", domain,
                            sent.fingerprint, stored->fingerprint));
  }
  LOG_INFO(kTarget, "install verified", logging::plain("domain", domain),
           logging::plain("fingerprint", stored->fingerprint));
  co_return std::move(*stored);
}

}  // namespace

std::string pem_body(std::string_view pem) {
  std::string body;
  body.reserve(pem.size());
  size_t pos = 0;
  while (pos <= pem.size()) {
    size_t lf = pem.find('\n', pos);
    if (lf == std::string_view::npos) lf = pem.size();
    const std::string_view line = pem.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.find("-----") != std::string_view::npos) continue;
    body += trim_white_space(line);
  }
  return body;
}

std::string ensure_pkcs1_key(std::string_view key_pem) {
  try {
    if (key_pem.find(kPkcs1Header) != std::string_view::npos) return std::string(key_pem);
    if (key_pem.find(kPkcs8Header) != std::string_view::npos) return pkcs8_to_pkcs1_pem(key_pem);
    throw Error("unrecognised key PEM format (expected BEGIN PRIVATE KEY or BEGIN RSA PRIVATE KEY)");
  } catch (...) {
    rethrow_with_context("ensure PKCS#1 key");
  }
}

Task<CertInfo> install_certificate(CliSession& session, std::string domain, std::string cert_pem,
                                   std::string key_pem, std::optional<std::string> chain_pem) {
  std::optional<CertInfo> result;
  try {
    result = co_await install(session, domain, cert_pem, key_pem, chain_pem);
  } catch (...) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    rethrow_with_context("install on CGP");
  }
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  co_return std::move(*result);
}

Task<void> set_certificate_type(CliSession& session, std::string domain, std::string value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("CertificateType", value);
  const CliReply reply = co_await update_domain_settings(session, domain, std::move(pairs));
  LOG_INFO(kTarget, "set CertificateType (will verify)", logging::plain("domain", domain),
           logging::plain("cert_type", value), logging::plain("code", reply.code),
           logging::plain("msg", cut_body_text(reply.text)));
  const std::optional<std::string> now = co_await read_certificate_type(session, domain);
  if (now != value) {
    throw Error(fmt::format("set CertificateType verification failed for {}: sent {}, CGP now has {}", domain,
                            quote(value),
                            quote_opt(now ? std::optional(cut_body_text(*now)) : std::nullopt)));
  }
}

Task<std::optional<std::string>> read_certificate_type(CliSession& session, std::string domain) {
  const SettingsDict settings = co_await get_domain_effective_settings(session, domain);
  const auto found = settings.find("CertificateType");
  if (found == settings.end()) co_return std::nullopt;
  co_return unquote(found->second);
}

}  // namespace quillon
