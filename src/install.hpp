// Changes a domain's certificate settings on the mail server through an open CLI session
// and checks each change by reading the settings back: installing a certificate with its
// key and CA chain, and switching the domain's certificate on or off. The session stays
// open; the caller owns it and ends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "certinfo.hpp"
#include "cgp_cli.hpp"
#include "runtime.hpp"

namespace quillon {

// The words written as CertificateType.
inline constexpr std::string_view kCertTypeEnabled = "Enabled";
inline constexpr std::string_view kCertTypeDisabled = "Disabled";

// The base64 text the mail server stores: every line without "-----", trimmed, joined.
// Several blocks run together.
std::string pem_body(std::string_view pem);

// Writes SecureCertificate, PrivateSecureKey (always as PKCS#1; a PKCS#8 RSA key is
// converted), CertificateType=Enabled and, with a chain, CAChain in one
// UPDATEDOMAINSETTINGS, then reads the settings back and compares fingerprints. The
// reply code is not judged: only the read-back decides. Returns what was read back.
// Every failure comes wrapped in "install on CGP".
Task<CertInfo> install_certificate(CliSession& session, std::string domain, std::string cert_pem,
                                   std::string key_pem, std::optional<std::string> chain_pem);

// Writes CertificateType = `value` (unquoted) and fails unless the read-back shows exactly it.
Task<void> set_certificate_type(CliSession& session, std::string domain, std::string value);

// The domain's CertificateType, unquoted; nullopt when the settings hold none.
Task<std::optional<std::string>> read_certificate_type(CliSession& session, std::string domain);

// The key as a PKCS#1 "RSA PRIVATE KEY" PEM: a PKCS#1 key unchanged, a PKCS#8 RSA key
// re-encoded. Throws with the context "ensure PKCS#1 key". Exposed for tests.
std::string ensure_pkcs1_key(std::string_view key_pem);

}  // namespace quillon
