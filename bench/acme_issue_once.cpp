// One issuance as renewal runs it, for bench/acme_lego.sh: create the account in a fresh
// store, then order, validate through HTTP-01 files and download one certificate.
//   acme_issue_once <directory-url> <http01-dir> <db-path> <name>...
#include <cstdio>

#include <openssl/ssl.h>

#include "acme.hpp"
#include "db.hpp"
#include "http_client.hpp"

int main(int argc, char** argv) {
  using namespace quillon;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <directory-url> <http01-dir> <db-path> <name>...\n", argv[0]);
    return 2;
  }
  OPENSSL_init_ssl(0, nullptr);
  http::http_global_init();
  std::vector<std::string> names(argv + 4, argv + argc);
  try {
    auto conn = open_store(argv[3]);
    Runtime rt;
    rt.block_on([&]() -> Task<void> {
      acme::Account account = co_await acme::load_or_create_account(conn, argv[1], "bench@quillon.test");
      auto provider = std::make_shared<acme::HttpChallengeResponder>(argv[2]);
      acme::IssuedCertificate cert = co_await acme::issue_certificate(account, names, provider);
      if (cert.chain_pem.empty()) throw Error("empty chain");
    }());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.render().c_str());
    return 1;
  }
  return 0;
}
