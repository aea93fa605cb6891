// The renewal-readiness probe: would a renewal's ACME challenge pass with the running
// configuration? The HTTP-01 branch places a file in the challenge directory and fetches it
// back through the name over plain HTTP, as the CA would; the DNS-01 branch verifies the
// Cloudflare token and reads the configured zone. Neither touches the store, the mail
// server or the CA, and each always ends in a ProbeResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "config.hpp"
#include "runtime.hpp"

namespace quillon {

// What the probe file holds; the operator who finds a stray one learns it may go.
inline constexpr std::string_view kProbeContent = "quillon renewal probe \xE2\x80\x94 safe to delete";
inline constexpr std::string_view kProbePrefix = "quillon-probe-";
inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kDns01 = "dns-01";

// Whole milliseconds of a non-negative duration, truncated (1.9999 s gives 1999).
uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);

// The result, timed from `start` and stamped with the current UTC time.
ProbeResult make_probe_result(bool ok, std::string_view challenge_type, std::string message,
                              std::chrono::steady_clock::time_point start);

// True when the probe checks DNS-01: a cloudflare section whose token is neither empty
// nor the configuration API's mask. (Renewal applies a test of its own.)
bool probe_uses_dns01(const Config& config);

// "quillon-probe-" and 32 lower-case hex digits of 16 random bytes.
std::string probe_file_name();

// Fetches a fresh probe file from http://{name}/.well-known/acme-challenge/{file}; 15 s,
// redirects not followed. The file is removed as soon as the response's headers arrive
// (or the request fails).
Task<ProbeResult> probe_http01(std::string http01_dir, std::string name);

// Verifies the token and reads the zone under `api_base`; 10 s per request.
Task<ProbeResult> probe_dns01(CloudflareConfig cloudflare, std::string api_base);

// Chooses the branch from `config` and runs it.
Task<ProbeResult> run_probe(const Config& config, std::string name, std::string cloudflare_api_base);

}  // namespace quillon
