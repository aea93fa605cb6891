// A fake CommuniGate Pro CLI server for tests: it listens on 127.0.0.1 (a port the system
// picks), greets, logs in with USER/PASS against its accounts and answers
// GETSERVERSETTINGS, LISTDOMAINS, GETDOMAINEFFECTIVESETTINGS, UPDATEDOMAINSETTINGS (merged
// into the stored settings, so a read-back sees the change), NOOP and QUIT. It records
// every line it receives, and any command can be scripted to misbehave (`CgpFault`).
//
// It runs on a thread of its own, so a test can drive a client on its own runtime and
// inspect or change the fake between commands. Settings values are raw value texts as
// they appear on the wire: write "\"text\"" for a quoted value (`quoted`) and Enabled for a
// bare word.
//
//   FakeCgpServer fake;
//   fake.add_domain("a.example", {{"CertificateType", "Enabled"}});
//   fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "a.example", CgpFault::error(512, "no such domain"));
//   auto session = co_await CliSession::connect(fake.config());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace quillon::test {

// How the fake answers one command instead of its normal answer.
struct CgpFault {
  enum class Kind {
    Normal,         // the usual answer (with the modifiers below)
    Error,          // the status line `code text`, nothing done unless `apply`
    Silence,        // no answer at all; the connection stays open and later lines are served
    Close,          // the connection is closed without an answer
    CloseMidBlock,  // the status line and part of the data block, then the connection closes
    Raw,            // `bytes` exactly as given instead of the answer
    Stream,         // `bytes`, then `fill` again and again until the client goes away
    Ignore,         // UPDATEDOMAINSETTINGS: "200 OK" without storing anything
  };
  Kind kind = Kind::Normal;
  uint16_t code = 0;
  std::string text;
  std::string bytes;
  std::map<std::string, std::string> overlay;  // data-block entries shown over the stored ones, not stored
  std::chrono::milliseconds delay{0};          // waited before the answer (or the fault)
  std::string fill;                            // Stream: what follows `bytes`, repeated
  std::chrono::milliseconds every{0};          // Stream: the pause between two fills (0: none)
  bool apply = false;                          // Error: still carry the command out
  bool multi_line = false;                     // write the data block one entry per line
  bool close_after = false;                    // close the connection after answering

  static CgpFault error(uint16_t code, std::string text);
  static CgpFault silence();
  static CgpFault close();
  static CgpFault close_mid_block();
  static CgpFault raw(std::string bytes);
  // `prefix`, then `fill` without end: as fast as the client reads, or once every `every`.
  static CgpFault stream(std::string prefix, std::string fill,
                         std::chrono::milliseconds every = std::chrono::milliseconds(0));
  // Each line followed by CR LF (lines may hold any bytes, invalid UTF-8 included).
  static CgpFault lines(const std::vector<std::string>& lines);
  static CgpFault ignore();
  // The normal answer, after `d`.
  static CgpFault delayed(std::chrono::milliseconds d);
  // The normal answer with its data block written one entry per line.
  static CgpFault multi_line_block();
  // A settings read-back showing these entries over the stored ones (for example another
  // SecureCertificate than the one just stored).
  static CgpFault overlay_settings(std::map<std::string, std::string> entries);

  CgpFault after(std::chrono::milliseconds d) const;
  CgpFault then_close() const;
  CgpFault still_applied() const;
};

class FakeCgpServer {
 public:
  static constexpr int kAlways = -1;

  // Starts listening at once on 127.0.0.1:`port` (0: the system picks) with the account
  // admin / secret.
  explicit FakeCgpServer(uint16_t port = 0);
  ~FakeCgpServer();
  FakeCgpServer(const FakeCgpServer&) = delete;
  FakeCgpServer& operator=(const FakeCgpServer&) = delete;

  uint16_t port() const;
  // A cgp section pointing at the fake, with the first account (or the one given).
  CgpConfig config() const;
  CgpConfig config(std::string user, std::string pass) const;

  // Reads a JSON fixture (see fake_cgp_main.cpp for its form) into this server.
  void load_fixture(std::string_view json_text);
  // Appends every received line to this file as it arrives.
  void log_to_file(const std::filesystem::path& path);

  // Accounts and greeting.
  void add_account(std::string user, std::string pass);
  void clear_accounts();
  void set_banner(std::string line);
  // The answer to USER (default "300 password required").
  void set_user_reply(uint16_t code, std::string text);

  // Settings.
  void set_server_setting(std::string key, std::string raw_value);
  void set_default_domain_setting(std::string key, std::string raw_value);
  void add_domain(std::string name, std::map<std::string, std::string> settings = {});
  void remove_domain(std::string_view name);
  void set_domain_setting(std::string_view domain, std::string key, std::string raw_value);
  void erase_domain_setting(std::string_view domain, std::string_view key);
  // SecureCertificate, PrivateSecureKey and CAChain as quoted base64 bodies of the PEM texts
  // (empty texts are left out), and CertificateType=Enabled.
  void set_certificate(std::string_view domain, std::string_view cert_pem, std::string_view key_pem = {},
                       std::string_view chain_pem = {});
  std::vector<std::string> domains() const;
  // The domain's own settings (raw values), without the defaults.
  std::optional<std::map<std::string, std::string>> domain_settings(std::string_view domain) const;
  std::optional<std::string> domain_setting(std::string_view domain, std::string_view key) const;
  // Write every data block one entry per line.
  void set_multi_line_blocks(bool on);

  // Faults: the next `times` commands with this verb (the first word, any letter case)
  // get the fault; kAlways for every one. "BANNER" scripts the greeting. `fault_for`
  // matches only the commands whose first argument is `arg` (any letter case).
  void fault(std::string verb, CgpFault f, int times = 1);
  void fault_for(std::string verb, std::string arg, CgpFault f, int times = 1);
  void clear_faults();

  // What happened: every line received, over all connections, in order (line ends removed).
  std::vector<std::string> received() const;
  // The received lines that start with `verb`.
  std::vector<std::string> received(std::string_view verb) const;
  bool quit_received() const;
  int connections_accepted() const;
  int connections_open() const;
  // Waits until every connection has ended.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // The value text in double quotes, with backslashes before double quotes and backslashes.
  static std::string quoted(std::string_view text);
  // The base64 body of PEM text: marker lines dropped, the rest trimmed and joined.
  static std::string pem_body(std::string_view pem);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillon::test
