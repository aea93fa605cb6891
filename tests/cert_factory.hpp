// Test certificates and keys made on the spot: real ones through OpenSSL, and odd ones
// (broken name strings, unusual serials, times, versions, SAN mixes) through a small DER
// writer, since OpenSSL will not write most of those. The signature of a DER-written
// certificate is a dummy; nothing in the program checks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

// ---- DER writing; every function returns encoded bytes in a std::string.
namespace der {

std::string tlv(uint8_t tag, std::string_view content);
std::string seq(const std::vector<std::string>& items);
std::string set(const std::vector<std::string>& items);
std::string oid(std::string_view dotted);
std::string integer(std::string_view content_octets);
std::string octet_string(std::string_view content);
std::string boolean(bool value);
std::string utc_time(std::string_view text);          // "250101000000Z"
std::string generalized_time(std::string_view text);  // "20301231235959.999Z"

// Universal tags of attribute value types.
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kUniversalString = 0x1C;
constexpr uint8_t kBmpString = 0x1E;
constexpr uint8_t kInteger = 0x02;

}  // namespace der

struct Attribute {
  std::string oid;
  std::string value;  // content octets
  uint8_t tag = der::kUtf8String;
};
using Rdn = std::vector<Attribute>;
using DistinguishedName = std::vector<Rdn>;

// A distinguished name of one CN attribute per RDN, a shorthand for the common case.
DistinguishedName cn_name(std::string_view cn);

// GeneralName entries for a subjectAltName extension.
std::string san_dns(std::string_view name);
std::string san_ip(std::string_view address_octets);
std::string san_email(std::string_view address);
std::string san_uri(std::string_view uri);
// An Extension with the subjectAltName OID whose value is the SEQUENCE of `names`.
std::string san_extension(const std::vector<std::string>& general_names, bool critical = false);
std::string extension(std::string_view dotted_oid, std::string_view value, bool critical = false);

struct DerCertSpec {
  std::optional<std::string> version = der::integer("\x02");  // the INTEGER inside [0]; nullopt leaves it out
  std::string serial = der::integer("\x01");
  DistinguishedName issuer = cn_name("Test CA");
  std::string not_before = der::utc_time("250101000000Z");
  std::string not_after = der::utc_time("260101000000Z");
  DistinguishedName subject = cn_name("example.com");
  std::optional<std::string> raw_subject;  // encoded bytes in place of `subject`
  std::vector<std::string> extensions;     // encoded Extension TLVs; none leaves [3] out
};

std::string encode_name(const DistinguishedName& name);
std::string build_cert_der(const DerCertSpec& spec);

// PEM armour with 64-character lines.
std::string to_pem(std::string_view der, std::string_view label = "CERTIFICATE", std::string_view eol = "\n");

// ---- Keys and certificates through OpenSSL. Keys are generated once per process.
std::string rsa_key_pkcs8_pem();
std::string rsa_key_pkcs8_pem_2();  // a second, different RSA key
std::string ec_key_pkcs8_pem();
std::string ec_key_sec1_pem();  // "EC PRIVATE KEY"
// The PKCS#1 DER and PEM of an RSA key given as PKCS#8 PEM (computed with OpenSSL).
std::string rsa_pkcs1_der(std::string_view pkcs8_pem);
std::string rsa_pkcs1_pem(std::string_view pkcs8_pem);

struct CertRequest {
  std::string common_name = "example.com";
  std::vector<std::string> dns_names = {"example.com"};
  std::vector<std::string> ip_addresses;  // iPAddress entries, written as texts
  std::string issuer_cn = "Test Issuer";
  uint64_t serial = 1;
  std::chrono::sys_seconds not_before =
      std::chrono::sys_seconds{std::chrono::seconds{1735689600}};  // 2025-01-01
  std::chrono::sys_seconds not_after =
      std::chrono::sys_seconds{std::chrono::seconds{1767225600}};  // 2026-01-01
  std::string key_pem;  // PKCS#8 PEM of the certified key; empty uses rsa_key_pkcs8_pem()
};

// A v3 certificate signed with `issuer_key` (empty: the certified key itself), as PEM.
std::string make_cert_pem(const CertRequest& request, std::string_view issuer_key_pem = {});
std::string pem_to_der(std::string_view pem);

}  // namespace quillon::test
