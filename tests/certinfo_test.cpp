#include "certinfo.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "cert_factory.hpp"
#include "error.hpp"
#include "timefmt.hpp"

namespace quillon {
namespace {

using namespace quillon::test;

DerCertSpec with_subject(std::string_view cn) {
  DerCertSpec spec;
  spec.subject = cn_name(cn);
  return spec;
}

CertInfo parse(const DerCertSpec& spec) { return parse_cert_der(build_cert_der(spec)); }

std::string parse_error(std::string_view input, bool pem) {
  try {
    if (pem) {
      parse_cert_pem(input);
    } else {
      parse_cert_der(input);
    }
  } catch (const Error& e) {
    return e.render();
  }
  return "no error";
}

UtcSeconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

Attribute attr(std::string oid, std::string value, uint8_t tag = der::kUtf8String) {
  return {std::move(oid), std::move(value), tag};
}

TEST(CertInfoNameText, FollowsTheTextRules) {
  struct Case {
    const char* what;
    DistinguishedName name;
    std::string text;
  };
  const std::string invalid = "<X509Error: Invalid X.509 name>";
  const Case cases[] = {
      {"rdns in order",
       {{attr("2.5.4.6", "US", der::kPrintableString)},
        {attr("2.5.4.10", "Example CA")},
        {attr("2.5.4.3", "R1")}},
       "C=US, O=Example CA, CN=R1"},
      {"multi-valued rdn", {{attr("2.5.4.3", "a"), attr("2.5.4.10", "b")}}, "CN=a + O=b"},
      {"empty name", {}, ""},
      {"the eight abbreviations",
       {{attr("2.5.4.3", "cn")},
        {attr("2.5.4.6", "c")},
        {attr("2.5.4.7", "l")},
        {attr("2.5.4.8", "st")},
        {attr("2.5.4.10", "o")},
        {attr("2.5.4.11", "ou")},
        {attr("0.9.2342.19200300.100.1.25", "dc", der::kIa5String)},
        {attr("1.2.840.113549.1.9.1", "e@x", der::kIa5String)}},
       "CN=cn, C=c, L=l, ST=st, O=o, OU=ou, DC=dc, Email=e@x"},
      {"registry short names",
       {{attr("2.5.4.5", "42", der::kPrintableString)},
        {attr("2.5.4.4", "s")},
        {attr("2.5.4.9", "st")},
        {attr("2.5.4.17", "pc")},
        {attr("2.5.4.42", "g")},
        {attr("2.5.4.46", "q")},
        {attr("0.9.2342.19200300.100.1.1", "u")}},
       "serialNumber=42, surname=s, streetAddress=st, postalCode=pc, givenName=g, dnQualifier=q, uid=u"},
      {"unregistered type", {{attr("1.3.6.1.4.1.99999.1", "v")}}, "OID(1.3.6.1.4.1.99999.1)=v"},
      {"organizationIdentifier is not in the table", {{attr("2.5.4.97", "v")}}, "OID(2.5.4.97)=v"},
      {"nothing escaped", {{attr("2.5.4.3", "a,b+c=d\"e\\")}}, "CN=a,b+c=d\"e\\"},
      {"other string types read as UTF-8",
       {{attr("2.5.4.3", "t\xc3\xa9", der::kTeletexString)},
        {attr("2.5.4.3", "x", 0x1A)},
        {attr("2.5.4.3", "1 2", 0x12)},
        {attr("2.5.4.3", "g", 0x1B)},
        {attr("2.5.4.3", "h", 0x19)},
        {attr("2.5.4.3", "v", 0x15)},
        {attr("2.5.4.3", "d", 0x07)}},
       "CN=t\xc3\xa9, CN=x, CN=1 2, CN=g, CN=h, CN=v, CN=d"},
      {"BMPString as UTF-16BE",
       {{attr("2.5.4.3",
              std::string("\x03\xa9\x00"
                          "a\xd8\x3d\xde\x00",
                          8),
              der::kBmpString)}},
       "CN=\xce\xa9"
       "a\xf0\x9f\x98\x80"},
      {"UniversalString as hex",
       {{attr("2.5.4.3", std::string("\0\0\0a", 4), der::kUniversalString)}},
       "CN=00000061"},
      {"other types as hex", {{attr("2.5.4.3", "\x01\xab", der::kInteger)}}, "CN=01AB"},
      {"bad UTF-8", {{attr("2.5.4.6", "US")}, {attr("2.5.4.3", "\xff")}}, invalid},
      {"bad UTF-8 in PrintableString", {{attr("2.5.4.3", "a\xc3", der::kPrintableString)}}, invalid},
      {"overlong UTF-8", {{attr("2.5.4.3", "\xc0\xaf")}}, invalid},
      {"UTF-8 surrogate", {{attr("2.5.4.3", "\xed\xa0\x80")}}, invalid},
      {"odd-length BMPString", {{attr("2.5.4.3", std::string("\0a\0", 3), der::kBmpString)}}, invalid},
      {"unpaired surrogate in BMPString",
       {{attr("2.5.4.3",
              std::string("\xd8\x3d\x00"
                          "a",
                          4),
              der::kBmpString)}},
       invalid},
  };
  for (const auto& c : cases) {
    DerCertSpec spec;
    spec.subject = c.name;
    spec.issuer = c.name;
    const CertInfo info = parse(spec);
    EXPECT_EQ(info.subject, c.text) << c.what;
    EXPECT_EQ(info.issuer, c.text) << c.what;
  }
}

TEST(CertInfoNameText, AnInvalidNameSpoilsOnlyThatName) {
  DerCertSpec spec;
  spec.subject = {{attr("2.5.4.3", "\xff\xfe")}};
  spec.serial = der::integer("\x07");
  spec.extensions = {san_extension({san_dns("a.example")})};
  const CertInfo info = parse(spec);
  EXPECT_EQ(info.subject, "<X509Error: Invalid X.509 name>");
  EXPECT_EQ(info.issuer, "CN=Test CA");
  EXPECT_EQ(info.serial, "07");
  EXPECT_EQ(info.sans, std::vector<std::string>{"a.example"});
  EXPECT_EQ(info.version, 3);
}

TEST(CertInfoTime, ConvertsCertificateTimesToUtc) {
  struct Case {
    std::string encoded;
    UtcSeconds utc;
  };
  const Case cases[] = {
      {der::utc_time("250101000000Z"), utc(2025, 1, 1, 0, 0, 0)},
      {der::utc_time("491231235959Z"), utc(2049, 12, 31, 23, 59, 59)},
      {der::utc_time("500101000000Z"), utc(1950, 1, 1, 0, 0, 0)},
      {der::utc_time("2501010930Z"), utc(2025, 1, 1, 9, 30, 0)},
      {der::generalized_time("20301231235959.999Z"), utc(2030, 12, 31, 23, 59, 59)},
      {der::generalized_time("20300101010000+0100"), utc(2030, 1, 1, 0, 0, 0)},
      {der::generalized_time("20300101000000-0130"), utc(2030, 1, 1, 1, 30, 0)},
      {der::generalized_time("19691231235959Z"), utc(1969, 12, 31, 23, 59, 59)},
      {der::generalized_time("20240229120000Z"), utc(2024, 2, 29, 12, 0, 0)},
      {der::generalized_time("00000101000000Z"), utc(0, 1, 1, 0, 0, 0)},
      {der::generalized_time("00000101000000+0100"), utc(-1, 12, 31, 23, 0, 0)},
      {der::generalized_time("99991231235959Z"), utc(9999, 12, 31, 23, 59, 59)},
      {der::utc_time("250101000000+0100"), utc(2024, 12, 31, 23, 0, 0)},
  };
  for (const auto& c : cases) {
    DerCertSpec spec;
    spec.not_before = c.encoded;
    spec.not_after = c.encoded;
    const CertInfo info = parse(spec);
    EXPECT_EQ(info.not_before, c.utc) << c.encoded.substr(2);
    EXPECT_EQ(info.not_after, c.utc) << c.encoded.substr(2);
  }
}

TEST(CertInfoTime, RefusesMalformedTimes) {
  const std::string cases[] = {
      der::generalized_time("20230229000000Z"),  // no leap day in 2023
      der::generalized_time("20231301000000Z"),  der::generalized_time("20230100000000Z"),
      der::generalized_time("20230101240000Z"),  der::generalized_time("20230101006000Z"),
      der::generalized_time("20230101000060Z"),
      der::generalized_time("20230101000000"),  // local time
      der::generalized_time("20230101000000.Z"), der::generalized_time("2023010100000Z"),
      der::generalized_time("20230101000000Z "), der::generalized_time("20230101000000+2400"),
      der::utc_time("2301010000000Z"),           der::utc_time("23010100000aZ"),
      der::tlv(0x04, "230101000000Z"),
  };
  for (const auto& t : cases) {
    DerCertSpec spec;
    spec.not_after = t;
    EXPECT_EQ(parse_error(build_cert_der(spec), false), "parse DER: Parsing Error: InvalidDate")
        << t.substr(2);
  }
}

TEST(CertInfoTime, CutsFractionsAndHandlesDaysBefore1970) {
  const Asn1Time late{2030, 12, 31, 23, 59, 59, 999'999'999, 0};
  EXPECT_EQ(format_rfc3339(asn1_time_to_utc(late)), "2030-12-31T23:59:59Z");
  const Asn1Time before_epoch{1970, 1, 1, 0, 30, 0, 500'000'000, 3600};
  EXPECT_EQ(asn1_time_to_utc(before_epoch).time_since_epoch().count(), -1800);
}

TEST(CertInfoTime, FailsOutsideTheRepresentableRange) {
  for (int64_t year : {int64_t{40000}, int64_t{-40000}, INT64_MAX}) {
    try {
      asn1_time_to_utc(Asn1Time{year, 1, 1, 0, 0, 0, 0, 0});
      ADD_FAILURE() << year;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), "ASN1 time out of representable range");
    }
  }
}

TEST(CertInfoSerial, KeepsTheEncodedOctets) {
  struct Case {
    std::string octets;
    std::string text;
  };
  const Case cases[] = {
      {"\x05", "05"},
      {std::string("\x00\xab\x0c", 3), "00:ab:0c"},
      {std::string("\x00\x00", 2), "00:00"},
      {"\xff", "ff"},  // negative as encoded: no sign handling
      {std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78", 20),
       "12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0:12:34:56:78"},
  };
  for (const auto& c : cases) {
    DerCertSpec spec;
    spec.serial = der::integer(c.octets);
    EXPECT_EQ(parse(spec).serial, c.text);
  }
}

TEST(CertInfoSerial, OpenSslLeadingZeroStaysIn) {
  CertRequest request;
  request.serial = 0x80aa;
  EXPECT_EQ(parse_cert_pem(make_cert_pem(request)).serial, "00:80:aa");
}

TEST(CertInfoVersion, MapsTheEncodedNumber) {
  struct Case {
    std::optional<std::string> version;
    uint8_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {der::integer(std::string("\0", 1)), 1},
      {der::integer("\x01"), 2},
      {der::integer("\x02"), 3},
      {der::integer("\x03"), 0},
      {der::integer(std::string("\x00\x02", 2)), 3},
      {der::integer(std::string("\x01\x00", 2)), 0},
  };
  for (const auto& c : cases) {
    DerCertSpec spec;
    spec.version = c.version;
    EXPECT_EQ(parse(spec).version, c.expected);
  }
}

TEST(CertInfoSans, WalksDnsNamesAndAddressesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> extensions;
    std::vector<std::string> sans;
    std::vector<std::string> ips = {};
  };
  const std::string ip = san_ip(std::string("\x7f\0\0\x01", 4));
  const std::string ip6 = san_ip(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01");
  const std::string key_usage = extension("2.5.29.15", der::tlv(0x03, "\x05\xa0"), true);
  const Case cases[] = {
      {"no extensions", {}, {}},
      {"no subjectAltName", {key_usage}, {}},
      {"only address and mail entries", {san_extension({ip, san_email("a@b.example")})}, {}, {"127.0.0.1"}},
      {"mixed entries keep order, case and repeats",
       {san_extension({san_dns("a.example"), ip, san_email("x@y"), san_uri("https://u"),
                       san_dns("Mail.Example.COM"), ip6, san_dns("a.example"),
                       der::tlv(0xA4, encode_name(cn_name("dir")))})},
       {"a.example", "Mail.Example.COM", "a.example"},
       {"127.0.0.1", "2001:db8::1"}},
      {"an address with a mask names no address",
       {san_extension(
           {san_ip(std::string("\x0a\0\0\0\xff\0\0\0", 8)), san_ip(std::string("\x0a\0\x01", 3)), ip})},
       {},
       {"127.0.0.1"}},
      {"two extensions in extension order, critical or not",
       {san_extension({san_dns("one")}, true), key_usage, san_extension({san_dns("two"), san_dns("three")})},
       {"one", "two", "three"}},
      {"an undecodable value adds nothing",
       {san_extension({san_dns("first")}), extension("2.5.29.17", "\x30\x05\x82\x01"),
        san_extension({san_dns("last")})},
       {"first", "last"}},
      {"a non-IA5 dNSName spoils that extension only",
       {san_extension({san_dns("kept")}), san_extension({san_dns("ok"), ip,
                                                         san_dns("b\xc3\xa4"
                                                                 "d")})},
       {"kept"}},
      {"wildcards as written", {san_extension({san_dns("*.example.com")})}, {"*.example.com"}},
  };
  for (const auto& c : cases) {
    DerCertSpec spec;
    spec.extensions = c.extensions;
    const CertInfo info = parse(spec);
    EXPECT_EQ(info.sans, c.sans) << c.what;
    std::vector<std::string> ips;
    for (const auto& address : info.ip_sans) ips.push_back(address.to_string());
    EXPECT_EQ(ips, c.ips) << c.what;
  }
}

TEST(CertInfoDer, RefusesMalformedStructures) {
  const std::string good = build_cert_der(DerCertSpec{});
  auto with = [](auto change) {
    DerCertSpec spec;
    change(spec);
    return build_cert_der(spec);
  };
  // The default subject swapped for raw bytes.
  auto with_name = [](const std::string& name) {
    DerCertSpec spec;
    spec.raw_subject = name;
    return build_cert_der(spec);
  };
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string sig_alg = der::seq({der::oid("1.2.840.113549.1.1.11")});
  const Case cases[] = {
      {"", "parse DER: Parsing requires more data"},
      {"\x30", "parse DER: Parsing requires more data"},
      {"\x30\x82\x01", "parse DER: Parsing requires more data"},
      {good.substr(0, good.size() - 10), "parse DER: Parsing requires 10 bytes"},
      {std::string("\x30\x80\0\0", 4), "parse DER: Parsing Error: InvalidCertificate"},
      {der::octet_string("x"), "parse DER: Parsing Error: InvalidCertificate"},
      {der::seq({der::seq({}), sig_alg}), "parse DER: Parsing Error: InvalidCertificate"},
      {der::seq({der::integer("\x01"), sig_alg, der::tlv(0x03, "\0")}),
       "parse DER: Parsing Error: InvalidTbsCertificate"},
      {der::seq({der::seq({}), sig_alg, der::tlv(0x03, "\0")}),
       "parse DER: Parsing Error: InvalidTbsCertificate"},
      {with([](DerCertSpec& s) { s.version = der::integer("\x80"); }),
       "parse DER: Parsing Error: InvalidVersion"},
      {with([](DerCertSpec& s) { s.version = der::octet_string("\x02"); }),
       "parse DER: Parsing Error: InvalidVersion"},
      {with([](DerCertSpec& s) { s.serial = der::integer(""); }), "parse DER: Parsing Error: InvalidSerial"},
      {with([](DerCertSpec& s) { s.serial = der::octet_string("\x01"); }),
       "parse DER: Parsing Error: InvalidSerial"},
      {with_name(der::seq({der::seq({})})), "parse DER: Parsing Error: InvalidX509Name"},
      {with_name(der::seq({der::set({der::seq({der::tlv(0x0C, "x")})})})),
       "parse DER: Parsing Error: InvalidX509Name"},
      {with_name(
           der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::tlv(0x0C, "x"), der::tlv(0x0C, "y")})})})),
       "parse DER: Parsing Error: InvalidX509Name"},
      {with_name(der::tlv(0x0C, "CN=x")), "parse DER: Parsing Error: InvalidX509Name"},
      {with([](DerCertSpec& s) { s.extensions = {der::seq({der::oid("2.5.29.17")})}; }),
       "parse DER: Parsing Error: InvalidExtensions"},
      {with([](DerCertSpec& s) { s.extensions = {der::octet_string("x")}; }),
       "parse DER: Parsing Error: InvalidExtensions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.input, false), c.error) << testing::PrintToString(c.input);
}

TEST(CertInfoDer, MatchesWhatOpenSslReads) {
  CertRequest request;
  request.common_name = "mail.example.org";
  request.dns_names = {"mail.example.org", "Imap.Example.org", "*.example.org"};
  request.issuer_cn = "Example Issuing CA";
  request.serial = 0x0123456789;
  request.not_before = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{5};
  request.not_after = std::chrono::sys_days{std::chrono::year{2026} / 5 / 30} + std::chrono::seconds{59};
  const std::string pem = make_cert_pem(request);
  const std::string der_bytes = pem_to_der(pem);

  const CertInfo info = parse_cert_pem(pem);
  EXPECT_EQ(info.subject, "CN=mail.example.org");
  EXPECT_EQ(info.issuer, "CN=Example Issuing CA");
  EXPECT_EQ(info.serial, "01:23:45:67:89");
  EXPECT_EQ(info.sans, request.dns_names);
  EXPECT_EQ(info.not_before, request.not_before);
  EXPECT_EQ(info.not_after, request.not_after);
  EXPECT_EQ(info.version, 3);

  const auto* p = reinterpret_cast<const unsigned char*>(der_bytes.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size()));
  ASSERT_NE(x, nullptr);
  unsigned char md[32];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(x, EVP_sha256(), md, &len), 1);
  X509_free(x);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(info.fingerprint, hex);
  EXPECT_EQ(parse_cert_der(der_bytes), info);
}

TEST(CertInfoDer, TrailingBytesChangeOnlyTheFingerprint) {
  DerCertSpec spec;
  spec.extensions = {san_extension({san_dns("a.example")})};
  const std::string der_bytes = build_cert_der(spec);
  const CertInfo plain = parse_cert_der(der_bytes);
  for (const std::string& tail : {std::string(1, '\0'), std::string("garbage\x30\x82")}) {
    CertInfo extended = parse_cert_der(der_bytes + tail);
    EXPECT_NE(extended.fingerprint, plain.fingerprint);
    EXPECT_EQ(extended.fingerprint.size(), 64u);
    extended.fingerprint = plain.fingerprint;
    EXPECT_EQ(extended, plain);
  }
}

TEST(CertInfoPem, ReadsTheFirstBlock) {
  const std::string leaf = build_cert_der(with_subject("leaf"));
  const std::string intermediate = build_cert_der(with_subject("intermediate"));
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"LF", to_pem(leaf)},
      {"CR LF", to_pem(leaf, "CERTIFICATE", "\r\n")},
      {"no final line end", to_pem(leaf).substr(0, to_pem(leaf).size() - 1)},
      {"text before the block", "Subject: leaf\n\n" + to_pem(leaf)},
      {"chain: leaf wins", to_pem(leaf) + to_pem(intermediate)},
      {"END label not compared",
       to_pem(leaf).substr(0, to_pem(leaf).rfind("-----END")) + "-----END X509 CRL-----\n"},
      {"trailing blanks on body lines",
       [&] {
         std::string t = to_pem(leaf);
         for (size_t p = t.find('\n', 30); p != std::string::npos && p + 1 < t.size() - 30;
              p = t.find('\n', p + 3)) {
           t.insert(p, " \t");
         }
         return t;
       }()},
  };
  for (const auto& c : cases) {
    CertInfo info;
    ASSERT_NO_THROW(info = parse_cert_pem(c.text)) << c.what;
    EXPECT_EQ(info.subject, "CN=leaf") << c.what;
    EXPECT_EQ(info.fingerprint, parse_cert_der(leaf).fingerprint) << c.what;
  }
}

TEST(CertInfoPem, ReportsEachKindOfFailure) {
  const std::string cert = to_pem(build_cert_der(DerCertSpec{}));
  const std::string body = cert.substr(cert.find('\n') + 1, cert.rfind("-----END") - cert.find('\n') - 1);
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "parse PEM: Parsing Error: MissingHeader"},
      {"no block", "hello\nworld\n", "parse PEM: Parsing Error: MissingHeader"},
      {"indented header", " " + cert, "parse PEM: Parsing Error: MissingHeader"},
      {"lower-case header", "-----begin CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n",
       "parse PEM: Parsing Error: MissingHeader"},
      {"header without closing dashes", "-----BEGIN CERTIFICATE\n" + body + "-----END CERTIFICATE-----\n",
       "parse PEM: Parsing Error: InvalidHeader"},
      {"no END line", cert.substr(0, cert.rfind("-----END")), "parse PEM: Parsing Error: IncompletePEM"},
      {"indented body line", "-----BEGIN CERTIFICATE-----\n " + body + "-----END CERTIFICATE-----\n",
       "parse PEM: Parsing Error: Base64DecodeError"},
      {"padding missing", "-----BEGIN CERTIFICATE-----\nZg\n-----END CERTIFICATE-----\n",
       "parse PEM: Parsing Error: Base64DecodeError"},
      {"URL-safe alphabet", "-----BEGIN CERTIFICATE-----\n-_-_\n-----END CERTIFICATE-----\n",
       "parse PEM: Parsing Error: Base64DecodeError"},
      {"key block", to_pem("key", "PRIVATE KEY"), "expected CERTIFICATE PEM block, got PRIVATE KEY"},
      {"key block before the certificate", to_pem("key", "RSA PRIVATE KEY") + cert,
       "expected CERTIFICATE PEM block, got RSA PRIVATE KEY"},
      {"label case counts", to_pem(build_cert_der(DerCertSpec{}), "Certificate"),
       "expected CERTIFICATE PEM block, got Certificate"},
      {"bytes that are no certificate", to_pem("\x04\x01x"), "parse DER: Parsing Error: InvalidCertificate"},
      {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       "parse DER: Parsing requires more data"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, true), c.error) << c.what;
}

TEST(CertInfoPem, ReaderExposesKindAndLabel) {
  try {
    read_pem_block("-----BEGIN X-----\n");
    FAIL();
  } catch (const PemError& e) {
    EXPECT_EQ(e.kind(), PemErrorKind::IncompletePEM);
  }
  const PemBlock block =
      read_pem_block("-----BEGIN RSA PRIVATE KEY-----\nZm9v\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(block.label, "RSA PRIVATE KEY");
  EXPECT_EQ(block.contents, (std::vector<uint8_t>{'f', 'o', 'o'}));
}

}  // namespace
}  // namespace quillon
