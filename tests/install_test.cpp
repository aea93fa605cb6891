#include "install.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base64.hpp"
#include "cert_factory.hpp"
#include "certinfo.hpp"
#include "error.hpp"
#include "fakes/fake_cgp.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using test::CgpFault;
using test::FakeCgpServer;

constexpr const char* kDomain = "a.example";

std::string leaf_pem(uint64_t serial = 1) {
  test::CertRequest request;
  request.common_name = kDomain;
  request.dns_names = {kDomain, "mail.a.example"};
  request.serial = serial;
  return test::make_cert_pem(request);
}

std::string ca_pem(const std::string& cn, uint64_t serial) {
  test::CertRequest request;
  request.common_name = cn;
  request.dns_names = {};
  request.serial = serial;
  request.key_pem = test::rsa_key_pkcs8_pem_2();
  return test::make_cert_pem(request);
}

std::string body_of(const std::string& pem) { return FakeCgpServer::pem_body(pem); }

// Runs `op(session)` on a fresh session with the fake and ends the session; returns the
// rendered error, or "ok".
template <class Op>
std::string run_op(FakeCgpServer& fake, Op op) {
  Runtime rt;
  return rt.block_on([&]() -> Task<std::string> {
    CliSession session = co_await CliSession::connect(fake.config());
    std::string outcome = "ok";
    try {
      co_await op(session);
    } catch (const Error& e) {
      outcome = e.render();
    }
    co_await CliSession::quit(std::move(session));
    co_return outcome;
  }());
}

std::string install(FakeCgpServer& fake, std::string cert, std::string key,
                    std::optional<std::string> chain = {}, CertInfo* out = nullptr) {
  return run_op(fake, [&](CliSession& s) -> Task<void> {
    CertInfo info = co_await install_certificate(s, kDomain, cert, key, chain);
    if (out != nullptr) *out = info;
  });
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override { fake.add_domain(kDomain, {{"CertificateType", "Disabled"}}); }

  FakeCgpServer fake;
  const std::string cert = leaf_pem();
  const std::string key = test::rsa_key_pkcs8_pem();
  const std::string pkcs1_body = base64_encode(test::rsa_pkcs1_der(key));
};

TEST(PemBody, JoinsTheBodyLines) {
  struct Case {
    std::string pem;
    std::string body;
  };
  const Case cases[] = {
      {"-----BEGIN X-----\nQUJD\nREVG\n-----END X-----\n", "QUJDREVG"},
      {"-----BEGIN X-----\r\nQUJD\r\nREVG\r\n-----END X-----\r\n", "QUJDREVG"},
      {"-----BEGIN X-----\n  QUJD \t\n\nREVG\n-----END X-----", "QUJDREVG"},
      {"-----BEGIN A-----\nQQ==\n-----END A-----\n-----BEGIN B-----\nQg==\n-----END B-----\n", "QQ==Qg=="},
      {"QUJD\nab-----cd\nREVG", "QUJDREVG"},
      {"", ""},
      // Unicode white space at a line's ends, as a pasted or converted PEM may carry.
      {"-----BEGIN X-----\n\u00A0QUJD\u2003\n\u3000REVG\u2028\n-----END X-----\n", "QUJDREVG"},
      {"\u00A0\u00A0\nQUJD\u0085", "QUJD"},
  };
  for (const auto& c : cases) EXPECT_EQ(pem_body(c.pem), c.body) << c.pem;
}

TEST(EnsurePkcs1, ConvertsPkcs8RsaAndKeepsPkcs1) {
  const std::string pkcs8 = test::rsa_key_pkcs8_pem();
  const std::string pkcs1 = ensure_pkcs1_key(pkcs8);
  EXPECT_NE(pkcs1.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(pem_body(pkcs1), base64_encode(test::rsa_pkcs1_der(pkcs8)));
  const std::string given = "leading text\n" + test::rsa_pkcs1_pem(pkcs8);
  EXPECT_EQ(ensure_pkcs1_key(given), given);
}

// With a secure heap in place OpenSSL hands the decoded key out of it; releasing that
// with the ordinary allocator aborts the process.
TEST(EnsurePkcs1, ConvertsWithASecureHeapInPlace) {
  ASSERT_NE(CRYPTO_secure_malloc_init(1 << 20, 16), 0);
  const std::string pkcs8 = test::rsa_key_pkcs8_pem();
  EXPECT_EQ(pem_body(ensure_pkcs1_key(pkcs8)), base64_encode(test::rsa_pkcs1_der(pkcs8)));
}

TEST(EnsurePkcs1, RefusesOtherKeys) {
  struct Case {
    const char* what;
    std::string pem;
    std::vector<std::string> chain_start;
  };
  const Case cases[] = {
      {"SEC1 EC key",
       test::ec_key_sec1_pem(),
       {"ensure PKCS#1 key",
        "unrecognised key PEM format (expected BEGIN PRIVATE KEY or BEGIN RSA PRIVATE KEY)"}},
      {"nothing",
       "",
       {"ensure PKCS#1 key",
        "unrecognised key PEM format (expected BEGIN PRIVATE KEY or BEGIN RSA PRIVATE KEY)"}},
      {"PKCS#8 EC key",
       test::ec_key_pkcs8_pem(),
       {"ensure PKCS#1 key", "parse PKCS#8 private key (not RSA?)"}},
      {"PKCS#8 block of garbage",
       test::to_pem("not a key", "PRIVATE KEY"),
       {"ensure PKCS#1 key", "parse PKCS#8 private key (not RSA?)"}},
  };
  for (const auto& c : cases) {
    try {
      ensure_pkcs1_key(c.pem);
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      ASSERT_GE(e.chain().size(), c.chain_start.size()) << c.what;
      const std::vector<std::string> start(e.chain().begin(), e.chain().begin() + c.chain_start.size());
      EXPECT_EQ(start, c.chain_start) << c.what;
    }
  }
}

TEST_F(InstallTest, SendsThreePairsWithoutChainAndVerifies) {
  CertInfo info;
  ASSERT_EQ(install(fake, cert, key, std::nullopt, &info), "ok");
  const auto lines = fake.received("UPDATEDOMAINSETTINGS");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "UPDATEDOMAINSETTINGS a.example {SecureCertificate=\"" + body_of(cert) +
                          "\";PrivateSecureKey=\"" + pkcs1_body + "\";CertificateType=Enabled;}");
  EXPECT_EQ(info, parse_cert_pem(cert));
  EXPECT_EQ(fake.domain_setting(kDomain, "CertificateType"), "Enabled");
  EXPECT_EQ(fake.received("GETDOMAINEFFECTIVESETTINGS").size(), 1u);
}

TEST_F(InstallTest, SendsTheChainBodiesRunTogether) {
  const std::string chain = ca_pem("Intermediate", 2) + ca_pem("Root", 3);
  ASSERT_EQ(install(fake, cert, test::rsa_pkcs1_pem(key), chain), "ok");
  const auto lines = fake.received("UPDATEDOMAINSETTINGS");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "UPDATEDOMAINSETTINGS a.example {SecureCertificate=\"" + body_of(cert) +
                          "\";PrivateSecureKey=\"" + pkcs1_body + "\";CertificateType=Enabled;CAChain=\"" +
                          body_of(ca_pem("Intermediate", 2)) + body_of(ca_pem("Root", 3)) + "\";}");
}

TEST_F(InstallTest, AnErrorReplyWithAGoodReadBackSucceeds) {
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::error(500, "internal error").still_applied());
  EXPECT_EQ(install(fake, cert, key), "ok");
}

TEST_F(InstallTest, AReadBackOfAnotherCertificateFailsWithBothFingerprints) {
  const std::string previous = leaf_pem(99);
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  fake.set_certificate(kDomain, previous);
  const std::string error = install(fake, cert, key);
  EXPECT_EQ(error, "install on CGP: install verification failed for a.example: sent fingerprint " +
                       parse_cert_pem(cert).fingerprint + " but CGP has " +
                       parse_cert_pem(previous).fingerprint);
}

// The read-back trims the value as discovery does, so a value discovery reads as the
// certificate is the certificate here too.
TEST_F(InstallTest, AReadBackPaddedWithUnicodeWhiteSpaceIsTheCertificate) {
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  fake.fault("GETDOMAINEFFECTIVESETTINGS",
             CgpFault::overlay_settings({{"SecureCertificate", "\"\u00A0" + body_of(cert) + "\u3000\u2028\""}}));
  EXPECT_EQ(install(fake, cert, key), "ok");
}

TEST_F(InstallTest, ReadBackFailuresAreWrapped) {
  const std::string prefix = "install on CGP: verify install via re-GET: ";
  const std::string body = body_of(cert);
  struct Case {
    const char* what;
    std::optional<std::string> shown;  // SecureCertificate shown by the read-back; nullopt: none
    std::string error_start;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, prefix + "no SecureCertificate set on a.example"},
      {"blank value", "\"  \t \"", prefix + "empty SecureCertificate on a.example"},
      {"blank in Unicode white space", "\"\u00A0\u2003 \"", prefix + "empty SecureCertificate on a.example"},
      {"padding missing", "\"" + body.substr(0, body.find('=')) + "\"",
       prefix + "base64 decode SecureCertificate: "},
      {"white space inside", "\"" + body.substr(0, 8) + " " + body.substr(8) + "\"",
       prefix + "base64 decode SecureCertificate: "},
      {"not a certificate", "\"BAF4\"", prefix + "parse DER: Parsing Error: InvalidCertificate"},
  };
  for (const auto& c : cases) {
    FakeCgpServer server;
    server.add_domain(kDomain);
    server.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
    if (c.shown)
      server.fault("GETDOMAINEFFECTIVESETTINGS",
                   CgpFault::overlay_settings({{"SecureCertificate", *c.shown}}));
    const std::string error = install(server, cert, key);
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << c.what << ": " << error;
  }
}

TEST_F(InstallTest, SessionFailuresAreWrapped) {
  fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::error(512, "Unknown domain"));
  EXPECT_EQ(install(fake, cert, key),
            "install on CGP: verify install via re-GET: CGP reply 512: Unknown domain");

  FakeCgpServer closing;
  closing.add_domain(kDomain);
  closing.fault("UPDATEDOMAINSETTINGS", CgpFault::close());
  EXPECT_EQ(install(closing, cert, key), "install on CGP: CGP CLI connection closed unexpectedly");
}

TEST_F(InstallTest, RefusedInputsSendNothing) {
  const std::string unrecognised =
      "install on CGP: ensure PKCS#1 key: unrecognised key PEM format (expected BEGIN PRIVATE KEY or BEGIN "
      "RSA "
      "PRIVATE KEY)";
  EXPECT_EQ(install(fake, cert, test::ec_key_sec1_pem()), unrecognised);
  const std::string ec8 = install(fake, cert, test::ec_key_pkcs8_pem());
  const std::string ec8_start = "install on CGP: ensure PKCS#1 key: parse PKCS#8 private key (not RSA?): ";
  EXPECT_EQ(ec8.substr(0, ec8_start.size()), ec8_start) << ec8;
  EXPECT_EQ(install(fake, "no pem", key),
            "install on CGP: parse input cert before install: parse PEM: Parsing Error: MissingHeader");
  EXPECT_EQ(
      install(fake, test::to_pem("k", "PRIVATE KEY"), key),
      "install on CGP: parse input cert before install: expected CERTIFICATE PEM block, got PRIVATE KEY");
  EXPECT_TRUE(fake.received("UPDATEDOMAINSETTINGS").empty());
}

// Words outside the PEM blocks would land in the command line; a quote there would end
// the value and let the rest set other settings.
TEST_F(InstallTest, RefusesPemTextThatIsNotBase64) {
  const std::string chain = ca_pem("Intermediate", 2) + "\";CertificateType=Disabled;x=\"\n";
  EXPECT_EQ(install(fake, cert, key, chain), "install on CGP: chain PEM holds text that is not base64");
  EXPECT_EQ(install(fake, "Bag Attributes: x\n" + cert, key),
            "install on CGP: certificate PEM holds text that is not base64");
  EXPECT_TRUE(fake.received("UPDATEDOMAINSETTINGS").empty());
}

std::string set_type(FakeCgpServer& fake, std::string value) {
  return run_op(fake, [&](CliSession& s) -> Task<void> { co_await set_certificate_type(s, kDomain, value); });
}

TEST_F(InstallTest, SwitchingIsVerified) {
  EXPECT_EQ(set_type(fake, "Enabled"), "ok");
  EXPECT_EQ(fake.domain_setting(kDomain, "CertificateType"), "Enabled");
  EXPECT_EQ(set_type(fake, "Disabled"), "ok");
  EXPECT_EQ(fake.received("UPDATEDOMAINSETTINGS").back(),
            "UPDATEDOMAINSETTINGS a.example {CertificateType=Disabled;}");
}

TEST_F(InstallTest, SwitchingIsRefusedWhenTheReadBackDiffers) {
  fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::overlay_settings({{"CertificateType", "disabled"}}));
  EXPECT_EQ(set_type(fake, "Disabled"),
            "set CertificateType verification failed for a.example: sent \"Disabled\", CGP now has "
            "Some(\"disabled\")");

  FakeCgpServer bare;
  bare.add_domain(kDomain);
  bare.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  EXPECT_EQ(set_type(bare, "Disabled"),
            "set CertificateType verification failed for a.example: sent \"Disabled\", CGP now has None");

  FakeCgpServer failing;
  failing.add_domain(kDomain);
  failing.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::error(512, "Unknown domain"));
  EXPECT_EQ(set_type(failing, "Enabled"), "CGP reply 512: Unknown domain");
}

// The mail server's text reaches the error and the log only cut.
TEST_F(InstallTest, TheServersTextIsCutInTheVerificationTextAndTheLog) {
  const std::string big(1 << 20, 'v');
  fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::overlay_settings({{"CertificateType", big}}));
  EXPECT_EQ(set_type(fake, "Disabled"),
            "set CertificateType verification failed for a.example: sent \"Disabled\", CGP now has Some(" +
                quote(cut_body_text(big)) + ")");

  test::TempDir dir;
  unsetenv("QUILLON_LOG");
  logging::LogGuard guard =
      logging::init_logging(dir.path().string(), "t.log", "info", std::chrono::system_clock::now());
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::error(500, big).still_applied(), 2);
  EXPECT_EQ(set_type(fake, "Enabled"), "ok");
  EXPECT_EQ(install(fake, cert, key), "ok");
  guard.release();
  const std::string text = test::read_file(dir / "t.log");
  EXPECT_NE(text.find("set CertificateType (will verify) domain=a.example cert_type=Enabled code=500 msg=" +
                      cut_body_text(big) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("UPDATEDOMAINSETTINGS reply (will verify regardless) domain=a.example code=500 msg=" +
                      cut_body_text(big) + "\n"),
            std::string::npos);
  EXPECT_LT(text.size(), 20000u);
}

TEST_F(InstallTest, ReadsTheSwitchUnquoted) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> value;
  };
  const Case cases[] = {{"Enabled", "Enabled"}, {"\"Disabled\"", "Disabled"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    FakeCgpServer server;
    server.add_domain(kDomain);
    if (c.raw) server.set_domain_setting(kDomain, "CertificateType", *c.raw);
    std::optional<std::string> got = "unset";
    EXPECT_EQ(run_op(server,
                     [&](CliSession& s) -> Task<void> { got = co_await read_certificate_type(s, kDomain); }),
              "ok");
    EXPECT_EQ(got, c.value);
  }
}

// The trace of the CLI carries the start of every command; the key must never be in it.
TEST_F(InstallTest, TraceOfAnInstallHoldsNoPieceOfTheKey) {
  test::TempDir dir;
  unsetenv("QUILLON_LOG");
  logging::LogGuard guard = logging::init_logging(
      dir.path().string(), "trace.log", "info,quillon::cgp_cli=trace", std::chrono::system_clock::now());
  const std::string chain = ca_pem("Intermediate", 2);
  ASSERT_EQ(install(fake, cert, key, chain), "ok");
  ASSERT_EQ(set_type(fake, "Enabled"), "ok");
  guard.release();

  const std::string text = test::read_file(dir / "trace.log");
  ASSERT_NE(text.find("cgp send"), std::string::npos) << text;
  ASSERT_NE(text.find("install verified"), std::string::npos) << text;
  // A few runs of the key's base64 (the algorithm identifier, for one) also occur in the
  // certificates, which are public and may be traced; only the others betray the key.
  const std::string public_text = body_of(cert) + "\n" + body_of(chain);
  size_t checked = 0;
  for (const std::string& secret : {pkcs1_body, pem_body(key)}) {
    for (size_t i = 0; i + 16 <= secret.size(); ++i) {
      const std::string run = secret.substr(i, 16);
      if (public_text.find(run) != std::string::npos) continue;
      ++checked;
      ASSERT_EQ(text.find(run), std::string::npos) << "key text at " << i << " in the log:\n" << text;
    }
  }
  EXPECT_GT(checked, 2000u);
}

}  // namespace
}  // namespace quillon
