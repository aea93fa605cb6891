// The configuration: nine sections read once at start-up from a TOML file, their
// defaults, the JSON form used by the dashboard, and the whole-file write-back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ipaddr.hpp"
#include "json_reader.hpp"

namespace quillon {

struct CgpConfig {
  std::string host = "localhost";
  uint16_t port = 106;
  std::string admin_user = "postmaster@localhost";
  std::string admin_pass;  // secret: never logged
  bool operator==(const CgpConfig&) const = default;
};

struct DbConfig {
  std::string path = "quillon.sqlite";
  bool operator==(const DbConfig&) const = default;
};

struct LogConfig {
  std::string dir = ".";
  std::string file = "quillon.log";
  std::string level = "info";
  bool operator==(const LogConfig&) const = default;
};

enum class PolicyMode { AllowAllExcept, DenyAllExcept };

struct PolicyConfig {
  PolicyMode mode = PolicyMode::DenyAllExcept;
  std::vector<std::string> list;
  std::vector<IpAddr> local_ips;
  bool auto_disable = false;
  bool operator==(const PolicyConfig&) const = default;
};

inline constexpr const char* kLetsEncryptStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct AcmeConfig {
  std::string directory_url = kLetsEncryptStaging;
  std::string contact_email = "admin@example.com";
  std::string http01_dir = "./acme-challenges";
  bool operator==(const AcmeConfig&) const = default;
};

struct RenewalConfig {
  bool enabled = true;
  uint64_t interval_seconds = 86400;
  int64_t threshold_days = 30;
  bool operator==(const RenewalConfig&) const = default;
};

struct EventToggles {
  bool issuance_failed = true;
  bool sans_shrunk = true;
  bool no_dns = true;
  bool not_local = true;
  bool operator==(const EventToggles&) const = default;
};

struct SmtpConfig {
  bool enabled = false;
  std::string host = "localhost";
  uint16_t port = 25;
  std::string helo = "quillon";
  std::string from = "quillon@localhost";
  std::vector<std::string> recipients;
  std::optional<std::string> subject_prefix = std::string("[quillon]");
  EventToggles events;
  bool operator==(const SmtpConfig&) const = default;
};

struct WebConfig {
  bool enabled = false;
  std::string addr = "127.0.0.1:8765";
  bool operator==(const WebConfig&) const = default;
};

struct CloudflareConfig {
  std::string api_token;  // secret: never logged
  std::string zone_id;
  bool operator==(const CloudflareConfig&) const = default;
};

struct Config {
  CgpConfig cgp;
  DbConfig db;
  LogConfig log;
  PolicyConfig policy;
  AcmeConfig acme;
  RenewalConfig renewal;
  SmtpConfig smtp;
  WebConfig web;
  std::optional<CloudflareConfig> cloudflare;
  bool operator==(const Config&) const = default;
};

// Reads the TOML file at `path`; a missing file gives the defaults. Errors carry
// "load config {path}" outermost.
Config load_config(const std::filesystem::path& path);

// Parses TOML text and maps it onto a Config. A failure is one Error whose text is the
// reader's report ("TOML parse error at line {}, column {}", the excerpt, the message).
Config parse_config_toml(std::string_view toml_text);

// The compact one-line JSON form.
std::string config_to_json(const Config& config);

// A failed JSON read: category (syntax or data), member path, message, line and column.
using ConfigJsonError = json::ReadError;

// Reads a whole JSON text holding a Config. Throws ConfigJsonError.
Config parse_config_json(std::string_view json_text);
// Reads the Config value at the reader's position inside a larger document; the reader's
// current path (e.g. "config") prefixes the paths of errors.
Config parse_config_json(json::Reader& reader);

// The configuration file's text: fixed table and key order, no comments. Throws
// ConfigWriteError of kind Serialise.
std::string config_to_toml(const Config& config);

class ConfigWriteError : public Error {
 public:
  enum class Kind { Serialise, Write };
  ConfigWriteError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Replaces the file at `path` (a symlink: its target) with config_to_toml(config). The
// text goes to a temporary file in the same directory that is flushed and renamed over the
// old file, so a failure leaves the old file as it was. A new file is readable by its owner
// only; a replaced file keeps its permissions and owner. Throws ConfigWriteError.
void write_config_file(const Config& config, const std::filesystem::path& path);

}  // namespace quillon
