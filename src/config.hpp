// The configuration: nine sections read once at start-up from a TOML file, their
// defaults, the JSON form used by the dashboard, and the whole-file write-back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "ipaddr.hpp"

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

}  // namespace quillon
