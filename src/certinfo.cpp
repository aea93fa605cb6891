/*
 * Reads a DER X.509 certificate, given directly or inside a PEM block, into a CertInfo: version,
 * serial, issuer and subject text, validity in UTC seconds, DNS and IP subjectAltNames, and a
 * SHA-256 fingerprint of the input bytes. read_tlv splits off one tag-length-value without
 * throwing; DerReader walks the elements of one constructed value and throws DerFailure on any
 * mismatch, which parse_cert_der rewraps as an Error beginning "parse DER: ". parse_structure
 * visits Certificate and TBSCertificate fields in their fixed order and hands names, times,
 * version and extensions to their readers. Times become UTC only after the structure has been
 * read, so each range failure gets its own context.
 */
#include "certinfo.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "base64.hpp"
#include "timefmt.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

// ---------------------------------------------------------------------------------------
// A minimal DER reader: tag, definite length, content. Universal tags beyond 30 do not
// occur in certificates, but the high-tag-number form is still read so that odd
// attribute values are skipped rather than refused.

// An internal failure of the DER reader; becomes "parse DER: <text>" at the boundary.
struct DerFailure {
  std::string text;
};

// Every reader failure carries the same prefix followed by the kind of field being read, such as
// "Parsing Error: InvalidDate".
[[noreturn]] void fail(std::string_view kind) { throw DerFailure{fmt::format("Parsing Error: {}", kind)}; }

using Bytes = std::span<const uint8_t>;

struct Tlv {
  uint8_t id = 0;       // first identifier octet: class, constructed bit, low tag number
  uint32_t number = 0;  // tag number (also for the high-tag-number form)
  Bytes content;
};

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kVersionTag = 0xA0;
constexpr uint8_t kExtensionsTag = 0xA3;
constexpr uint8_t kDnsNameTag = 0x82;
constexpr uint8_t kIpAddressTag = 0x87;

// NeedMoreData means the header itself was cut short; NeedBytes means the header was read but the
// content runs past the input, with the shortfall in missing.
enum class ReadStatus { Ok, NeedMoreData, NeedBytes, Malformed };

struct ReadResult {
  ReadStatus status = ReadStatus::Ok;
  size_t missing = 0;
  Tlv tlv;
  size_t consumed = 0;
};

ReadResult failed(ReadStatus status) {
  ReadResult r;
  r.status = status;
  return r;
}

// Reads one TLV at the start of `in` without throwing, so the caller picks the failure form.
ReadResult read_tlv(Bytes in) {
  ReadResult r;
  size_t pos = 0;
  // An empty input cannot even hold an identifier octet.
  if (in.empty()) return failed(ReadStatus::NeedMoreData);
  r.tlv.id = in[pos++];
  r.tlv.number = r.tlv.id & 0x1F;
  // Low bits all set announce the high-tag-number form: base-128 groups follow, the last one with
  // its top bit clear.
  if (r.tlv.number == 0x1F) {
    uint32_t number = 0;
    for (;;) {
      if (pos >= in.size()) return failed(ReadStatus::NeedMoreData);
      const uint8_t b = in[pos++];
      // Checked before the shift, so a tag number that would not fit 32 bits is refused instead of
      // losing its high bits.
      if (number > (UINT32_MAX >> 7)) return failed(ReadStatus::Malformed);
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    r.tlv.number = number;
  }
  if (pos >= in.size()) return failed(ReadStatus::NeedMoreData);
  const uint8_t first = in[pos++];
  size_t length = first;
  if (first == 0x80) return failed(ReadStatus::Malformed);  // indefinite length is not DER
  // Long form: the low seven bits count the length octets that follow, big-endian.
  if (first > 0x80) {
    const size_t count = first & 0x7F;
    // At most four length octets, so a length always fits in size_t and stays below 4 GiB.
    if (count > 4) return failed(ReadStatus::Malformed);
    if (in.size() - pos < count) return failed(ReadStatus::NeedMoreData);
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
  }
  // For example a declared length of 10 with 4 bytes left reports NeedBytes with missing 6.
  if (in.size() - pos < length) {
    r.status = ReadStatus::NeedBytes;
    r.missing = length - (in.size() - pos);
    return r;
  }
  // consumed covers header and content, so callers advance past exactly this element.
  r.tlv.content = in.subspan(pos, length);
  r.consumed = pos + length;
  return r;
}

// Walks the elements of one constructed value; any malformed element fails with `kind`.
class DerReader {
 public:
  DerReader(Bytes data, std::string_view kind) : data_(data), kind_(kind) {}

  bool at_end() const { return data_.empty(); }

  std::optional<uint8_t> peek_id() const {
    if (data_.empty()) return std::nullopt;
    return data_[0];
  }

  // Unlike read_tlv, any non-Ok status here throws with the reader's kind, so a truncated inner
  // field reports as that field rather than as missing bytes.
  Tlv next() {
    ReadResult r = read_tlv(data_);
    if (r.status != ReadStatus::Ok) fail(kind_);
    data_ = data_.subspan(r.consumed);
    return r.tlv;
  }

  Tlv expect(uint8_t id) {
    Tlv t = next();
    if (t.id != id) fail(kind_);
    return t;
  }

  void expect_end() const {
    if (!at_end()) fail(kind_);
  }

 private:
  Bytes data_;
  std::string_view kind_;
};

// ---------------------------------------------------------------------------------------
// Object identifiers and the names of attribute types.

// Dotted decimal form; nullopt for an encoding that is not a valid OID.
std::optional<std::string> oid_text(Bytes content) {
  if (content.empty()) return std::nullopt;
  std::string out;
  uint64_t value = 0;
  bool first_arc = true;
  bool in_arc = false;
  for (uint8_t b : content) {
    // A 0x80 at the start of an arc would be a leading zero group, which a minimal encoding never
    // has.
    if (!in_arc && b == 0x80) return std::nullopt;  // non-minimal arc
    // Checked before the shift so an arc never silently loses its high bits.
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    in_arc = (b & 0x80) != 0;
    if (in_arc) continue;
    if (first_arc) {
      // The first encoded value carries two arcs as 40 * X + Y, and every value from 80 up belongs
      // to arc 2: 85 becomes "2.5", 42 becomes "1.2".
      const uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = fmt::format("{}.{}", top, value - top * 40);
      first_arc = false;
    } else {
      fmt::format_to(std::back_inserter(out), ".{}", value);
    }
    value = 0;
  }
  // The content ended inside an arc whose last byte still had its continuation bit set.
  if (in_arc) return std::nullopt;
  return out;
}

struct AttributeName {
  std::string_view oid;
  std::string_view text;
};

// The eight abbreviations people expect in a distinguished name, then the registry's
// short names; any other type shows as OID(...).
constexpr std::array kAttributeNames{
    AttributeName{"2.5.4.3", "CN"},
    AttributeName{"2.5.4.6", "C"},
    AttributeName{"2.5.4.7", "L"},
    AttributeName{"2.5.4.8", "ST"},
    AttributeName{"2.5.4.10", "O"},
    AttributeName{"2.5.4.11", "OU"},
    AttributeName{"0.9.2342.19200300.100.1.25", "DC"},
    AttributeName{"1.2.840.113549.1.9.1", "Email"},
    AttributeName{"2.5.4.0", "objectClass"},
    AttributeName{"2.5.4.1", "aliasedEntryName"},
    AttributeName{"2.5.4.2", "knowledgeInformation"},
    AttributeName{"2.5.4.4", "surname"},
    AttributeName{"2.5.4.5", "serialNumber"},
    AttributeName{"2.5.4.9", "streetAddress"},
    AttributeName{"2.5.4.12", "title"},
    AttributeName{"2.5.4.13", "description"},
    AttributeName{"2.5.4.14", "searchGuide"},
    AttributeName{"2.5.4.15", "businessCategory"},
    AttributeName{"2.5.4.16", "postalAddress"},
    AttributeName{"2.5.4.17", "postalCode"},
    AttributeName{"2.5.4.41", "name"},
    AttributeName{"2.5.4.42", "givenName"},
    AttributeName{"2.5.4.43", "initials"},
    AttributeName{"2.5.4.44", "generationQualifier"},
    AttributeName{"2.5.4.45", "uniqueIdentifier"},
    AttributeName{"2.5.4.46", "dnQualifier"},
    AttributeName{"0.9.2342.19200300.100.1.1", "uid"},
};

// Linear search over the table; an unknown type keeps its dotted OID inside "OID(...)".
std::string attribute_type_text(const std::string& oid) {
  for (const auto& entry : kAttributeNames) {
    if (entry.oid == oid) return std::string(entry.text);
  }
  return "OID(" + oid + ")";
}

// ---------------------------------------------------------------------------------------
// Attribute values.

std::optional<std::string> utf16be_to_utf8(Bytes s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t unit = (uint32_t{s[i]} << 8) | s[i + 1];
    // A low surrogate may only follow a high one, never stand first.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs the two bytes of a following unit to exist.
      if (i + 3 >= s.size()) return std::nullopt;
      const uint32_t low = (uint32_t{s[i + 2]} << 8) | s[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For example D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// Two uppercase digits per byte with no separator: bytes 0x0A 0xFF give "0AFF".
std::string upper_hex(Bytes s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (uint8_t b : s) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

bool is_text_string(uint8_t id) {
  switch (id) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x14:  // TeletexString
    case 0x15:  // VideotexString
    case 0x12:  // NumericString
    case 0x1A:  // VisibleString
    case 0x1B:  // GeneralString
    case 0x19:  // GraphicString
    case 0x07:  // ObjectDescriptor
      return true;
    default:
      return false;
  }
}
constexpr uint8_t kBmpString = 0x1E;

// The value text, or nullopt when a text value does not decode (which spoils the whole name).
std::optional<std::string> attribute_value_text(const Tlv& value) {
  // The string types listed are taken as UTF-8 text and must be valid UTF-8; their bytes are
  // copied unchanged.
  if (is_text_string(value.id)) {
    if (!is_valid_utf8(value.content)) return std::nullopt;
    return std::string(value.content.begin(), value.content.end());
  }
  if (value.id == kBmpString) return utf16be_to_utf8(value.content);
  // Any other value type, such as an OCTET STRING or a nested structure, is shown as the uppercase
  // hex of its content bytes.
  return upper_hex(value.content);
}

constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

// Joins RDNs with ", " and the attributes of one RDN with " + ", each as TYPE=value. A structural
// error throws InvalidX509Name at once, while a value that does not decode only marks the name
// invalid, so the rest is still checked before kInvalidName is returned. An empty name sequence
// gives an empty string.
std::string read_name(const Tlv& name) {
  constexpr std::string_view kind = "InvalidX509Name";
  if (name.id != kSequence) fail(kind);
  DerReader rdns(name.content, kind);
  std::string text;
  bool valid = true;
  bool first_rdn = true;
  while (!rdns.at_end()) {
    DerReader attributes(rdns.expect(kSet).content, kind);
    if (!first_rdn) text += ", ";
    first_rdn = false;
    bool first_attribute = true;
    while (!attributes.at_end()) {
      DerReader pair(attributes.expect(kSequence).content, kind);
      const auto oid = oid_text(pair.expect(kOid).content);
      if (!oid) fail(kind);
      const Tlv value = pair.next();
      // An attribute pair holds exactly a type and a value; anything more is refused.
      pair.expect_end();
      if (!first_attribute) text += " + ";
      first_attribute = false;
      const auto value_text = attribute_value_text(value);
      if (!value_text) {
        valid = false;
        continue;
      }
      text += attribute_type_text(*oid);
      text += '=';
      text += *value_text;
    }
  }
  return valid ? text : std::string(kInvalidName);
}

// ---------------------------------------------------------------------------------------
// Times.

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must already be 1 to 12, since it indexes the table directly; read_time checks the month
// before the day.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

Asn1Time read_time(const Tlv& t) {
  constexpr std::string_view kind = "InvalidDate";
  const Bytes s = t.content;
  size_t pos = 0;
  // Reads exactly n ASCII digits, failing if fewer remain or any is not a digit.
  auto digits = [&](size_t n) -> unsigned {
    if (s.size() - pos < n) fail(kind);
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = s[pos++];
      if (c < '0' || c > '9') fail(kind);
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto next_is_digit = [&] { return pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; };

  Asn1Time out;
  if (t.id == kUtcTime) {
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    const unsigned yy = digits(2);
    out.year = yy >= 50 ? 1900 + yy : 2000 + yy;
  } else if (t.id == kGeneralizedTime) {
    out.year = digits(4);
  } else {
    fail(kind);
  }
  out.month = digits(2);
  out.day = digits(2);
  out.hour = digits(2);
  out.minute = digits(2);
  // Seconds are optional; without them the field keeps its Asn1Time default.
  if (next_is_digit()) out.second = digits(2);
  if (t.id == kGeneralizedTime && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    if (!next_is_digit()) fail(kind);
    // Fraction digits are scaled to nanoseconds: ".5" gives 500000000, and digits past the ninth
    // add nothing because the scale has reached zero.
    uint32_t scale = 100000000;
    while (next_is_digit()) {
      out.nanosecond += (s[pos++] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos >= s.size()) fail(kind);  // a time without a zone is local time, which means nothing here
  const uint8_t zone = s[pos++];
  // The offset is stored signed in seconds: "+0130" gives 5400 and "-0130" gives -5400.
  if (zone == '+' || zone == '-') {
    const unsigned oh = digits(2);
    const unsigned om = digits(2);
    if (oh > 23 || om > 59) fail(kind);
    const int32_t offset = static_cast<int32_t>(oh * 3600 + om * 60);
    out.offset_seconds = zone == '+' ? offset : -offset;
  } else if (zone != 'Z') {
    fail(kind);
  }
  // Nothing may follow the zone.
  if (pos != s.size()) fail(kind);
  // The day is checked against the month's length with leap years, so February 29 passes in 2000
  // (divisible by 400) and fails in 2100.
  if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > days_in_month(out.year, out.month) ||
      out.hour > 23 || out.minute > 59 || out.second > 59) {
    fail(kind);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Fields of TBSCertificate.

uint8_t read_version(const Tlv& explicit_tag) {
  // Maps the INTEGER 0, 1 or 2 to versions 1 to 3, and any larger value to 0.
  constexpr std::string_view kind = "InvalidVersion";
  DerReader inner(explicit_tag.content, kind);
  const Tlv v = inner.expect(kInteger);
  inner.expect_end();
  // An empty or negative INTEGER is refused rather than mapped.
  if (v.content.empty() || (v.content[0] & 0x80) != 0) fail(kind);
  size_t i = 0;
  while (i + 1 < v.content.size() && v.content[i] == 0) ++i;
  if (v.content.size() - i > 1) return 0;  // far beyond v3
  const uint8_t number = v.content[i];
  // For example content 0x02 returns 3; leading zero octets were skipped first, so 0x00 0x02 gives
  // the same.
  return number < 3 ? static_cast<uint8_t>(number + 1) : 0;
}

// Lowercase hex pairs joined by colons, over the raw INTEGER bytes including any sign octet: 0x01
// 0xA2 gives "01:a2".
std::string serial_text(Bytes content) {
  std::string out;
  out.reserve(content.size() * 3);
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) out += ':';
    fmt::format_to(std::back_inserter(out), "{:02x}", content[i]);
  }
  return out;
}

constexpr std::string_view kSubjectAltName = "2.5.29.17";

struct AltNames {
  std::vector<std::string> dns;
  std::vector<IpAddr> ip;
};

// DNS names and IP addresses of one subjectAltName value. An extension value that does not
// decode adds no names rather than failing the whole certificate; so does a dNSName that is
// not IA5. An iPAddress of another length than 4 or 16 octets (an address with its mask,
// as name constraints write it) names no address and is skipped.
AltNames san_names(Bytes value) {
  AltNames names;
  const ReadResult outer = read_tlv(value);
  if (outer.status != ReadStatus::Ok || outer.tlv.id != kSequence || outer.consumed != value.size())
    return {};
  Bytes rest = outer.tlv.content;
  while (!rest.empty()) {
    const ReadResult r = read_tlv(rest);
    // Every element of GeneralNames must be context-specific (class bits 10); anything else voids
    // the whole extension.
    if (r.status != ReadStatus::Ok || (r.tlv.id & 0xC0) != 0x80) return {};
    rest = rest.subspan(r.consumed);
    const Bytes content = r.tlv.content;
    if (r.tlv.id == kIpAddressTag) {
      if (content.size() != 4 && content.size() != 16) continue;
      IpAddr address;
      address.family = content.size() == 4 ? IpAddr::Family::V4 : IpAddr::Family::V6;
      std::copy(content.begin(), content.end(), address.bytes.begin());
      names.ip.push_back(address);
      continue;
    }
    // Other GeneralName kinds (email, URI, directory name and so on) are passed over.
    if (r.tlv.id != kDnsNameTag) continue;
    // Any byte at or above 0x80 is outside IA5 and voids the whole extension, not just this name.
    for (uint8_t b : content) {
      if (b >= 0x80) return {};
    }
    names.dns.emplace_back(content.begin(), content.end());
  }
  return names;
}

// Reads the [3] wrapper and its SEQUENCE of extensions, collecting names from every subjectAltName
// found; names from more than one such extension are appended in order.
AltNames read_extensions(const Tlv& explicit_tag) {
  constexpr std::string_view kind = "InvalidExtensions";
  DerReader wrapper(explicit_tag.content, kind);
  DerReader list(wrapper.expect(kSequence).content, kind);
  wrapper.expect_end();
  AltNames sans;
  while (!list.at_end()) {
    DerReader ext(list.expect(kSequence).content, kind);
    const auto oid = oid_text(ext.expect(kOid).content);
    if (!oid) fail(kind);
    // The critical flag is optional and, when present, must be one octet; its value is not used.
    if (ext.peek_id() == kBoolean) {
      const Tlv critical = ext.next();
      if (critical.content.size() != 1) fail(kind);
    }
    const Tlv value = ext.expect(kOctetString);
    ext.expect_end();
    if (*oid == kSubjectAltName) {
      AltNames found = san_names(value.content);
      for (auto& name : found.dns) sans.dns.push_back(std::move(name));
      sans.ip.insert(sans.ip.end(), found.ip.begin(), found.ip.end());
    }
  }
  return sans;
}

// Lowercase hex of the digest; OpenSSL failure becomes an Error.
std::string sha256_hex(Bytes data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 digest failed");
  }
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

struct ParsedCert {
  CertInfo info;
  Asn1Time not_before;
  Asn1Time not_after;
};

// Header problems of the outer element are reported with their own messages; any later structural
// mismatch becomes the kind of the field being read. Only the shape of signature algorithm,
// signature value and public key is checked.
ParsedCert parse_structure(Bytes der) {
  const ReadResult outer = read_tlv(der);
  switch (outer.status) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::NeedMoreData:
      throw DerFailure{"Parsing requires more data"};
    case ReadStatus::NeedBytes:
      throw DerFailure{fmt::format("Parsing requires {} bytes", outer.missing)};
    case ReadStatus::Malformed:
      fail("InvalidCertificate");
  }
  if (outer.tlv.id != kSequence) fail("InvalidCertificate");

  DerReader cert(outer.tlv.content, "InvalidCertificate");
  // Read with next and then checked, so a wrong tag reports InvalidTbsCertificate rather than
  // InvalidCertificate.
  const Tlv tbs_tlv = cert.next();
  if (tbs_tlv.id != kSequence) fail("InvalidTbsCertificate");
  cert.expect(kSequence);   // signatureAlgorithm
  cert.expect(kBitString);  // signatureValue
  cert.expect_end();

  ParsedCert out;
  DerReader tbs(tbs_tlv.content, "InvalidTbsCertificate");
  // Version 1 when the optional [0] field is absent; otherwise read_version gives 1 to 3, or 0 for
  // a larger number.
  out.info.version = 1;
  if (tbs.peek_id() == kVersionTag) out.info.version = read_version(tbs.next());

  {
    const Tlv serial = tbs.next();
    if (serial.id != kInteger || serial.content.empty()) fail("InvalidSerial");
    out.info.serial = serial_text(serial.content);
  }

  tbs.expect(kSequence);  // signature algorithm
  out.info.issuer = read_name(tbs.next());
  {
    const Tlv validity = tbs.next();
    if (validity.id != kSequence) fail("InvalidDate");
    DerReader times(validity.content, "InvalidDate");
    out.not_before = read_time(times.next());
    out.not_after = read_time(times.next());
    times.expect_end();
  }
  out.info.subject = read_name(tbs.next());
  {
    const Tlv spki = tbs.next();
    if (spki.id != kSequence) fail("InvalidSPKI");
    DerReader parts(spki.content, "InvalidSPKI");
    parts.expect(kSequence);
    parts.expect(kBitString);
    parts.expect_end();
  }
  // issuerUniqueID [1] and subjectUniqueID [2], each primitive or constructed, then [3].
  for (uint8_t number : {1, 2}) {
    const auto id = tbs.peek_id();
    // The 0xDF mask clears the constructed bit, so both 0x81 and 0xA1 match [1]; each unique ID is
    // skipped without reading.
    if (id && (*id & 0xDF) == (0x80 | number)) tbs.next();
  }
  if (tbs.peek_id() == kExtensionsTag) {
    AltNames sans = read_extensions(tbs.next());
    out.info.sans = std::move(sans.dns);
    out.info.ip_sans = std::move(sans.ip);
  }
  // Anything after the extensions fails as InvalidTbsCertificate.
  tbs.expect_end();
  return out;
}

// ---------------------------------------------------------------------------------------
// PEM.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The next line of `text` from `pos`, its LF included; empty once the text is used up.
std::string_view next_line(std::string_view text, size_t& pos) {
  // Returns empty both at the end of the text and only then, since any returned line has at least
  // one character.
  if (pos >= text.size()) return {};
  const size_t lf = text.find('\n', pos);
  // A last line without LF runs to the end of the text.
  const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
  const std::string_view line = text.substr(pos, end - pos);
  pos = end;
  return line;
}

}  // namespace

UtcSeconds asn1_time_to_utc(const Asn1Time& time) {
  constexpr int64_t kMinYear = -32767;
  constexpr int64_t kMaxYear = 32767;
  static const int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
  static const int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);
  // Years this far out cannot come from a certificate; refusing them early also keeps
  // the arithmetic below from overflowing.
  if (time.year < kMinYear - 1 || time.year > kMaxYear + 1)
    throw Error("ASN1 time out of representable range");
  // Subtracting the offset turns local time into UTC: 10:00 at +0100 becomes 09:00.
  const int64_t seconds = days_from_civil(time.year, time.month, time.day) * 86400 +
                          (static_cast<int64_t>(time.hour) * 3600 + time.minute * 60 + time.second) -
                          time.offset_seconds;
  // Floor division for negative seconds: -1 gives day -1, where plain division would round toward
  // zero and give 0.
  const int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  if (day < kMinDay || day > kMaxDay) throw Error("ASN1 time out of representable range");
  return UtcSeconds{std::chrono::seconds{seconds}};
}

// Structural failures become "parse DER: ..." errors; each validity bound that cannot be
// represented is rethrown with notBefore or notAfter as context.
CertInfo parse_cert_der(std::span<const uint8_t> der) {
  ParsedCert parsed;
  try {
    parsed = parse_structure(der);
  } catch (const DerFailure& failure) {
    throw Error("parse DER: " + failure.text);
  }
  CertInfo info = std::move(parsed.info);
  try {
    info.not_before = asn1_time_to_utc(parsed.not_before);
  } catch (...) {
    rethrow_with_context("notBefore out of range");
  }
  try {
    info.not_after = asn1_time_to_utc(parsed.not_after);
  } catch (...) {
    rethrow_with_context("notAfter out of range");
  }
  // The fingerprint covers the whole span passed in, as given.
  info.fingerprint = sha256_hex(der);
  return info;
}

// The characters of the view are read as raw bytes.
CertInfo parse_cert_der(std::string_view der) {
  return parse_cert_der(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

std::string_view pem_error_kind_name(PemErrorKind kind) {
  switch (kind) {
    case PemErrorKind::MissingHeader:
      return "MissingHeader";
    case PemErrorKind::InvalidHeader:
      return "InvalidHeader";
    case PemErrorKind::IncompletePEM:
      return "IncompletePEM";
    case PemErrorKind::Base64DecodeError:
      return "Base64DecodeError";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

// The message is built from the kind, e.g. "Parsing Error: IncompletePEM".
PemError::PemError(PemErrorKind kind)
    : Error(fmt::format("Parsing Error: {}", pem_error_kind_name(kind))), kind_(kind) {}

// Lines before the first BEGIN line are skipped. The body is the lines up to the first END line
// with trailing white space removed, joined without separators and decoded as strict padded
// standard base64; lines after the END line are not read.
PemBlock read_pem_block(std::string_view text) {
  size_t pos = 0;
  std::string_view line;
  for (;;) {
    line = next_line(text, pos);
    // The text ran out before any line starting with "-----BEGIN ".
    if (line.empty()) throw PemError(PemErrorKind::MissingHeader);
    if (line.starts_with("-----BEGIN ")) break;
  }

  // Pieces between the "-----" markers: "", "BEGIN <label>", the rest.
  std::vector<std::string_view> pieces;
  // Splits the header line at each "-----": "-----BEGIN CERTIFICATE-----\n" gives "", "BEGIN
  // CERTIFICATE" and "\n".
  for (size_t start = 0;;) {
    const size_t found = line.find("-----", start);
    pieces.push_back(
        line.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (found == std::string_view::npos) break;
    start = found + 5;
  }
  // Fewer than three pieces means no closing marker; a non-empty first piece cannot occur after
  // the BEGIN check, since the line starts with "-----".
  if (pieces.size() < 3 || !pieces[0].empty()) throw PemError(PemErrorKind::InvalidHeader);
  std::string_view label = pieces[1];
  label.remove_prefix(std::string_view("BEGIN ").size());
  // The label ends at its first '-', if any.
  label = label.substr(0, label.find('-'));

  std::string body;
  for (;;) {
    line = next_line(text, pos);
    if (line.empty()) throw PemError(PemErrorKind::IncompletePEM);
    if (line.starts_with("-----END ")) break;
    // Trailing spaces, CR and LF are dropped; leading white space stays in the body, where the
    // strict decoder refuses it.
    body += trim_end(line);
  }

  PemBlock block;
  block.label = std::string(label);
  // Any decoder error becomes Base64DecodeError, and the decoder's own description is dropped.
  try {
    block.contents = base64_decode(body, Base64Alphabet::Standard, true);
  } catch (const Error&) {
    throw PemError(PemErrorKind::Base64DecodeError);
  }
  return block;
}

CertInfo parse_cert_pem(std::string_view pem) {
  PemBlock block;
  try {
    block = read_pem_block(pem);
  } catch (const PemError& e) {
    throw Error("parse PEM: " + e.message());
  }
  // The label is compared as exact text, so any other block type is refused even if its body is
  // valid DER.
  if (block.label != "CERTIFICATE") throw Error("expected CERTIFICATE PEM block, got " + block.label);
  return parse_cert_der(block.contents);
}

}  // namespace quillon
