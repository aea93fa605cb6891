// Reads the facts the rest of the program keeps about a certificate (names, serial,
// validity, DNS names and IP addresses, fingerprint) out of DER bytes or the first PEM
// block of a text.
//
// The DER reader is our own rather than a general X.509 library: a certificate whose
// names hold malformed UTF-8 or BMPString values must still parse (the name text then
// reads "<X509Error: Invalid X.509 name>"), and attribute type names come from our own
// table. Signatures, validity and key usage are never checked. Everything here is pure
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ipaddr.hpp"
#include "timefmt.hpp"

namespace quillon {

struct CertInfo {
  std::string subject;
  std::string issuer;
  std::string serial;             // content octets of the serialNumber, "00:ab:0c"
  std::string fingerprint;        // SHA-256 of the whole input, 64 lower-case hex digits
  std::vector<std::string> sans;  // dNSName entries
  std::vector<IpAddr> ip_sans;    // iPAddress entries of 4 or 16 octets
  UtcSeconds not_before{};
  UtcSeconds not_after{};
  uint8_t version = 0;  // 1, 2 or 3; 0 for an encoded version above v3

  bool operator==(const CertInfo&) const = default;
};

// Throws quillon::Error: "parse DER: ..." for a structure it refuses, "notBefore out of
// range" / "notAfter out of range" for a time it cannot represent. Bytes after the
// certificate are ignored except by the fingerprint.
CertInfo parse_cert_der(std::span<const uint8_t> der);
CertInfo parse_cert_der(std::string_view der);

// The first PEM block of `pem` must be labelled CERTIFICATE; later blocks (the rest of a
// chain) are ignored. Throws "parse PEM: Parsing Error: <kind>", "expected CERTIFICATE PEM
// block, got <label>" or whatever parse_cert_der throws.
CertInfo parse_cert_pem(std::string_view pem);

// A certificate time as read from a UTCTime (year already widened) or GeneralizedTime.
struct Asn1Time {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;     // ignored: instants are cut to the whole second
  int32_t offset_seconds = 0;  // local time minus UTC; 0 for "Z"
};

// Throws "ASN1 time out of representable range" for a day outside the years -32767..32767.
UtcSeconds asn1_time_to_utc(const Asn1Time& time);

// The PEM block reader behind parse_cert_pem.
enum class PemErrorKind { MissingHeader, InvalidHeader, IncompletePEM, Base64DecodeError };
std::string_view pem_error_kind_name(PemErrorKind kind);

// Thrown by read_pem_block; its message is "Parsing Error: <kind>".
class PemError : public Error {
 public:
  explicit PemError(PemErrorKind kind);
  PemErrorKind kind() const noexcept { return kind_; }

 private:
  PemErrorKind kind_;
};

struct PemBlock {
  std::string label;
  std::vector<uint8_t> contents;
};

// The first block of `text`: lines end at LF; the block starts at the first line that
// begins "-----BEGIN " and ends at the next line that begins "-----END " (labels are not
// compared); body lines lose trailing white space and must form padded standard base64.
PemBlock read_pem_block(std::string_view text);

}  // namespace quillon
