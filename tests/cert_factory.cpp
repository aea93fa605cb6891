/*
 * Builds certificate and key material for tests in two ways. The der helpers assemble DER by hand,
 * so a test can produce exact or deliberately odd structures, and build_cert_der wraps them into a
 * certificate that parses but carries a fixed signature. The OpenSSL section generates real RSA
 * and P-256 keys, caches each one in a function-local static on first use, and signs real X.509
 * certificates with them. to_pem and pem_to_der convert between the two encodings.
 */
#include "cert_factory.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "base64.hpp"
#include "openssl_ptr.hpp"

namespace quillon::test {
namespace der {

// Lengths below 0x80 use the one-byte short form; longer ones use 0x80 plus a count of big-endian
// length bytes. For example, 200 gives 81 C8 and 300 gives 82 01 2C.
std::string tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

static std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i;
  return out;
}

std::string seq(const std::vector<std::string>& items) { return tlv(0x30, join(items)); }
std::string set(const std::vector<std::string>& items) { return tlv(0x31, join(items)); }

std::string oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, v);
    arcs.push_back(v);
    pos = dot + 1;
  }
  std::string content;
  // Writes base-128 digits, most significant first, with the high bit set on every byte but the
  // last; 840 becomes 86 48.
  auto put = [&](uint64_t v) {
    std::string bytes(1, static_cast<char>(v & 0x7F));
    for (v >>= 7; v > 0; v >>= 7) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    content += bytes;
  };
  put(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return tlv(0x06, content);
}

// The content octets go in unchanged, so the caller supplies the two's-complement form; nothing
// here minimizes it or adds a sign byte.
std::string integer(std::string_view content_octets) { return tlv(0x02, content_octets); }
std::string octet_string(std::string_view content) { return tlv(0x04, content); }
std::string boolean(bool value) { return tlv(0x01, std::string(1, value ? '\xFF' : '\0')); }
std::string utc_time(std::string_view text) { return tlv(0x17, text); }
std::string generalized_time(std::string_view text) { return tlv(0x18, text); }

}  // namespace der

// Produces one RDN holding a single attribute under the commonName OID.
DistinguishedName cn_name(std::string_view cn) { return {{{"2.5.4.3", std::string(cn)}}}; }

// GeneralName choices use context-specific tags: 0x81 rfc822Name, 0x82 dNSName, 0x86 URI and 0x87
// iPAddress. san_ip expects raw address octets rather than dotted text.
std::string san_dns(std::string_view name) { return der::tlv(0x82, name); }
std::string san_ip(std::string_view address_octets) { return der::tlv(0x87, address_octets); }
std::string san_email(std::string_view address) { return der::tlv(0x81, address); }
std::string san_uri(std::string_view uri) { return der::tlv(0x86, uri); }

// When critical is false the BOOLEAN is left out, since DER omits a field equal to its DEFAULT.
// The value is always wrapped in an OCTET STRING.
std::string extension(std::string_view dotted_oid, std::string_view value, bool critical) {
  std::vector<std::string> parts{der::oid(dotted_oid)};
  if (critical) parts.push_back(der::boolean(true));
  parts.push_back(der::octet_string(value));
  return der::seq(parts);
}

std::string san_extension(const std::vector<std::string>& general_names, bool critical) {
  return extension("2.5.29.17", der::seq(general_names), critical);
}

// Each RDN becomes a SET of (OID, value) SEQUENCEs, with each value using its own attribute's tag.
// An empty name encodes as 30 00.
std::string encode_name(const DistinguishedName& name) {
  std::vector<std::string> rdns;
  for (const auto& rdn : name) {
    std::vector<std::string> attributes;
    for (const auto& a : rdn) attributes.push_back(der::seq({der::oid(a.oid), der::tlv(a.tag, a.value)}));
    rdns.push_back(der::set(attributes));
  }
  return der::seq(rdns);
}

// The same sha256WithRSAEncryption AlgorithmIdentifier, with NULL parameters, appears both inside
// the TBS and after it.
std::string build_cert_der(const DerCertSpec& spec) {
  const std::string sig_alg = der::seq({der::oid("1.2.840.113549.1.1.11"), der::tlv(0x05, "")});
  std::vector<std::string> tbs;
  // The [0] version is written only when given, and its content is passed raw. Without it the
  // certificate reads as v1.
  if (spec.version) tbs.push_back(der::tlv(0xA0, *spec.version));
  tbs.push_back(spec.serial);
  tbs.push_back(sig_alg);
  tbs.push_back(encode_name(spec.issuer));
  tbs.push_back(der::seq({spec.not_before, spec.not_after}));
  // raw_subject lets a test insert subject bytes that encode_name could not produce.
  tbs.push_back(spec.raw_subject ? *spec.raw_subject : encode_name(spec.subject));
  // An Ed25519 key of zeros: well formed, and nothing reads it.
  tbs.push_back(der::seq({der::seq({der::oid("1.3.101.112")}), der::tlv(0x03, std::string(33, '\0'))}));
  // Extensions go under the explicit [3] tag, and only when at least one is given.
  if (!spec.extensions.empty()) tbs.push_back(der::tlv(0xA3, der::seq(spec.extensions)));
  // The signature BIT STRING begins with a zero unused-bits byte, followed by three fixed bytes,
  // so the certificate never verifies.
  return der::seq({der::seq(tbs), sig_alg, der::tlv(0x03, std::string("\0\x01\x02\x03", 4))});
}

// The base64 body is split into 64-character lines. eol lets tests choose LF or CRLF. Empty input
// yields only the header and footer lines.
std::string to_pem(std::string_view der, std::string_view label, std::string_view eol) {
  const std::string body = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + std::string(eol);
  out += "-----END " + std::string(label) + "-----" + std::string(eol);
  return out;
}

// ---- OpenSSL

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Copies the memory BIO's contents; the BIO keeps ownership of its buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pkcs8_pem(EVP_PKEY* key) {
  OpensslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bio_text(bio.get());
}

// For RSA this writes PKCS#1 and for EC it writes SEC1, instead of PKCS#8.
std::string traditional_pem(EVP_PKEY* key) {
  OpensslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write traditional key");
  return bio_text(bio.get());
}

// The null callback and password mean no passphrase is supplied. Any failure to read a key throws.
OpensslPtr<EVP_PKEY> load_key(std::string_view pem) {
  OpensslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OpensslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

std::string new_rsa_pem() {
  OpensslPtr<EVP_PKEY> key(EVP_RSA_gen(2048));
  check(key != nullptr, "RSA key generation");
  return pkcs8_pem(key.get());
}

OpensslPtr<EVP_PKEY> new_ec_key() {
  OpensslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

}  // namespace

// The two RSA getters have separate statics, so they return two different keys, each generated
// once per process.
std::string rsa_key_pkcs8_pem() {
  static const std::string pem = new_rsa_pem();
  return pem;
}

std::string rsa_key_pkcs8_pem_2() {
  static const std::string pem = new_rsa_pem();
  return pem;
}

std::string ec_key_pkcs8_pem() {
  static const std::string pem = pkcs8_pem(new_ec_key().get());
  return pem;
}

// Re-encodes the cached EC key, so the SEC1 and PKCS#8 forms describe the same key.
std::string ec_key_sec1_pem() {
  static const std::string pem = traditional_pem(load_key(ec_key_pkcs8_pem()).get());
  return pem;
}

std::string rsa_pkcs1_pem(std::string_view pkcs8) { return traditional_pem(load_key(pkcs8).get()); }

std::string rsa_pkcs1_der(std::string_view pkcs8) {
  OpensslPtr<EVP_PKEY> key = load_key(pkcs8);
  unsigned char* out = nullptr;
  // OpenSSL allocates the output buffer, which must be released with OPENSSL_free after it is
  // copied.
  const int n = i2d_PrivateKey(key.get(), &out);
  check(n > 0, "encode PKCS#1");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string make_cert_pem(const CertRequest& request, std::string_view issuer_key_pem) {
  // An empty key_pem falls back to the shared RSA key. An empty issuer key makes the certificate
  // self-signed by its own subject key.
  OpensslPtr<EVP_PKEY> key = load_key(request.key_pem.empty() ? rsa_key_pkcs8_pem() : request.key_pem);
  OpensslPtr<EVP_PKEY> signer = issuer_key_pem.empty()
                             ? load_key(request.key_pem.empty() ? rsa_key_pkcs8_pem() : request.key_pem)
                             : load_key(issuer_key_pem);
  OpensslPtr<X509> cert(X509_new());
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), request.serial) == 1, "serial");
  // The raw tick count is passed to ASN1_TIME_set, which reads it as seconds since the epoch.
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), request.not_before.time_since_epoch().count()) !=
            nullptr,
        "notBefore");
  check(
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), request.not_after.time_since_epoch().count()) != nullptr,
      "notAfter");
  auto add_cn = [](X509_NAME* name, const std::string& cn) {
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
          "name");
  };
  add_cn(X509_get_subject_name(cert.get()), request.common_name);
  add_cn(X509_get_issuer_name(cert.get()), request.issuer_cn);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  if (!request.dns_names.empty() || !request.ip_addresses.empty()) {
    std::string value;
    for (const auto& n : request.dns_names) value += (value.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& a : request.ip_addresses) value += (value.empty() ? "IP:" : ",IP:") + a;
    OpensslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "subjectAltName");
  }
  check(X509_sign(cert.get(), signer.get(), EVP_sha256()) > 0, "sign");
  OpensslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "write certificate");
  return bio_text(bio.get());
}

// Lines are split on LF with any trailing CR removed. Header lines containing "-----" are skipped,
// and reading stops at the first END line, so only the first PEM block is decoded. The joined body
// must pass the strict padded standard decoder, which rejects any leftover whitespace.
std::string pem_to_der(std::string_view pem) {
  std::string body;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t lf = pem.find('\n', pos);
    if (lf == std::string_view::npos) lf = pem.size();
    std::string_view line = pem.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.starts_with("-----END")) break;
    if (line.find("-----") == std::string_view::npos) body += line;
  }
  const auto bytes = base64_decode(body);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quillon::test
