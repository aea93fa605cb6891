/*
 * Checks whether a renewal's challenge would pass, along one of two paths chosen by run_probe.
 * HTTP-01 writes a random file into the challenge directory, fetches it back over plain HTTP
 * through the given name, removes it, and judges the status and then the body against
 * kProbeContent. DNS-01 makes two authenticated GETs against the Cloudflare API: the token check
 * and then the zone read. Every failure along either path is caught and returned as a ProbeResult
 * with ok false, timed from the probe's start.
 */
#include "probe.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cgp_cli.hpp"
#include "dns_cloudflare.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "path_text.hpp"
#include "utf8.hpp"

namespace quillon {

// Seconds and the remainder are converted apart: 1'999'999'999 ns gives 1 * 1000 + 999'999'999 /
// 1'000'000 = 1999. Zero or negative gives 0.
uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const auto n = static_cast<uint64_t>(ns);
  return n / 1'000'000'000 * 1000 + n % 1'000'000'000 / 1'000'000;
}

ProbeResult make_probe_result(bool ok, std::string_view challenge_type, std::string message,
                              std::chrono::steady_clock::time_point start) {
  ProbeResult r;
  r.ok = ok;
  r.challenge_type = std::string(challenge_type);
  r.message = std::move(message);
  // Elapsed time is taken at the moment the result is built, so it covers every step before it.
  r.elapsed_ms = whole_millis(std::chrono::steady_clock::now() - start);
  r.probed_at = std::chrono::system_clock::now();
  return r;
}

bool probe_uses_dns01(const Config& config) {
  // The mask that the configuration API shows in place of a token counts as no token.
  return config.cloudflare && !config.cloudflare->api_token.empty() &&
         config.cloudflare->api_token != "********";
}

std::string probe_file_name() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw Error("the system random source gave no bytes for the probe file name");
  std::string name(kProbePrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xa7 gives "a7", so 16 bytes give 32 digits.
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  return name;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

bool is_success(int status) { return status >= 200 && status <= 299; }

// A name that is safe as one CLI word and holds nothing that would change which host,
// port or path the URL names.
bool plain_host_name(std::string_view name) {
  // Those characters would add a port, path, user part, query, fragment or escape to the URL built
  // from the name.
  return is_safe_cli_name(name) && name.find_first_of(":/@?#%") == std::string_view::npos;
}

// unlink, not remove(): only a file goes, never a directory; the outcome is ignored.
void remove_probe_file(const std::filesystem::path& file) noexcept {
#ifdef _WIN32
  (void)_wunlink(file.c_str());
#else
  (void)::unlink(file.c_str());
#endif
}

}  // namespace

Task<ProbeResult> probe_http01(std::string http01_dir, std::string name) {
  const auto start = SteadyClock::now();
  auto fail = [&](std::string message) {
    return make_probe_result(false, kHttp01, std::move(message), start);
  };
  // A name refused for its length fails at once, with the message from name_too_long.
  if (auto refused = name_too_long(name)) co_return fail(std::move(*refused));
  if (!plain_host_name(name)) co_return fail(fmt::format("invalid host name {}", quote(cut_body_text(name))));

  std::string file_name;
  try {
    file_name = probe_file_name();
  } catch (...) {
    co_return fail(current_error().render());
  }
  const std::filesystem::path dir = path_from_utf8(http01_dir);
  const std::filesystem::path file = dir / path_from_utf8(file_name);

  // With an empty directory, nothing is created and the file lands relative to the current
  // directory.
  if (!dir.empty()) {
    auto make_dir = [dir]() {
      std::error_code e;
      std::filesystem::create_directories(dir, e);
      // An existing path that is not a directory is reported as not_a_directory; if is_directory
      // itself fails, its error is kept instead.
      if (!e && !std::filesystem::is_directory(dir, e) && !e)
        e = std::make_error_code(std::errc::not_a_directory);
      return e;
    };
    std::error_code ec = co_await run_file_step(std::move(make_dir));
    if (ec) co_return fail(fmt::format("create http01_dir {}: {}", http01_dir, file_step_text(ec)));
  }
  auto write = [file]() {
#ifdef _WIN32
    std::FILE* f = _wfopen(file.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(file.c_str(), "wb");
#endif
    // errno is read right after the failing call, before anything else can change it.
    if (!f) return std::error_code(errno, std::system_category());
    std::error_code e;
    if (std::fwrite(kProbeContent.data(), 1, kProbeContent.size(), f) != kProbeContent.size())
      e = std::error_code(errno, std::system_category());
    // The file is closed even after a failed write; a close error counts only when no earlier
    // error was recorded.
    if (std::fclose(f) != 0 && !e) e = std::error_code(errno, std::system_category());
    return e;
  };
  std::error_code ec = co_await run_file_step(std::move(write));
  if (ec) co_return fail(fmt::format("write probe file {}: {}", path_to_utf8(file), file_step_text(ec)));

  // plain_host_name has already passed, so the name stands as the URL's whole host.
  const std::string url = fmt::format("http://{}/.well-known/acme-challenge/{}", name, file_name);
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(15);
  // A redirect is judged as it comes: its 3xx status fails the probe.
  request.follow_redirects = false;
  // The file goes once the answer's headers are in, before its body is read or its status
  // judged: a slow or endless body must not keep it in the published directory.
  auto removed = std::make_shared<std::atomic<bool>>(false);
  // The shared flag outlives the request and its copies of the callback, and tells the code below
  // whether the file is already gone.
  request.on_headers = [file, removed]() {
    remove_probe_file(file);
    removed->store(true);
  };

  std::optional<http::Response> response;
  std::optional<int> status_before_failure;
  std::string failure;
  try {
    response = co_await http::send(std::move(request));
  } catch (const http::HttpError& e) {
    failure = e.render();
    // The server's status is kept even though the exchange failed, for example in the body.
    if (e.status_received()) status_before_failure = e.status();
  } catch (...) {
    failure = current_error().render();
  }
  // Runs only when no headers arrived, such as a refused connection; the result is ignored.
  if (!removed->load()) {
    auto remove = [file]() {
      remove_probe_file(file);
      return std::error_code();
    };
    (void)co_await run_file_step(std::move(remove));
  }

  if (!response) {
    // No status means the request never got an answer, so the transport's text is all there is to
    // report.
    if (!status_before_failure) co_return fail(fmt::format("fetch {} failed: {}", url, failure));
    // The answer's status is what the CA would judge first, whatever became of its body.
    if (!is_success(*status_before_failure))
      co_return fail(
          fmt::format("fetched {} \xE2\x86\x92 HTTP {} (LE would see the same and fail validation)", url,
                      status_text(*status_before_failure)));
    // A 2xx status whose body could not be read.
    co_return fail(fmt::format("read response body from {}: {}", url, failure));
  }
  if (!is_success(response->status))
    co_return fail(fmt::format("fetched {} \xE2\x86\x92 HTTP {} (LE would see the same and fail validation)",
                               url, status_text(response->status)));
  const std::string body = utf8_lossy(response->body);
  // The body is decoded lossily and trimmed, so a trailing newline from the server still matches.
  if (trim_white_space(body) == kProbeContent)
    co_return make_probe_result(true, kHttp01, fmt::format("HTTP-01 path verified end-to-end via {}", url),
                                start);
  // The size reported is that of the decoded text, which may differ from the raw bytes received.
  co_return fail(
      fmt::format("fetched {} \xE2\x86\x92 HTTP 200 but body mismatch (got {} bytes, expected our probe "
                  "content). Some other "
                  "server is responding on this path \xE2\x80\x94 webroot misconfigured.",
                  url, body.size()));
}

Task<ProbeResult> probe_dns01(CloudflareConfig cloudflare, std::string api_base) {
  const auto start = SteadyClock::now();
  auto fail = [&](std::string message) {
    return make_probe_result(false, kDns01, std::move(message), start);
  };

  struct Answer {
    int status = 0;
    std::string body;
  };
  struct Fetched {
    std::optional<Answer> answer;
    std::string error;  // when no answer came
  };
  // A failure before any response gives its text; a body that failed after the status
  // reads as empty.
  auto get = [&](std::string url) -> Task<Fetched> {
    http::Request request;
    request.url = std::move(url);
    request.bearer = cloudflare.api_token;
    request.timeout = std::chrono::seconds(10);
    // libcurl keeps the Authorization header to the original host, port and scheme.
    request.follow_redirects = true;
    try {
      http::Response r = co_await http::send(std::move(request));
      co_return Fetched{Answer{r.status, std::move(r.body)}, {}};
    } catch (const http::HttpError& e) {
      // A status without a readable body is judged by its status alone, with an empty body.
      if (e.status_received()) co_return Fetched{Answer{e.status(), {}}, {}};
      co_return Fetched{std::nullopt, e.render()};
    } catch (...) {
      co_return Fetched{std::nullopt, current_error().render()};
    }
  };

  Fetched verify_fetch = co_await get(api_base + "/user/tokens/verify");
  if (!verify_fetch.answer) co_return fail(fmt::format("Cloudflare token verify: {}", verify_fetch.error));
  const Answer* verify = &*verify_fetch.answer;
  if (!is_success(verify->status))
    co_return fail(fmt::format("Cloudflare token verify returned {}: {}", status_text(verify->status),
                               cut_body_text(verify->body)));
  // A plain byte search, not a JSON parse: the text must appear exactly, with no space after the
  // colon.
  if (verify->body.find("\"success\":true") == std::string::npos)
    co_return fail(fmt::format("Cloudflare returned non-success: {}", cut_body_text(verify->body)));

  Fetched zone_fetch = co_await get(api_base + "/zones/" + cloudflare.zone_id);
  if (!zone_fetch.answer) co_return fail(fmt::format("Cloudflare zone fetch: {}", zone_fetch.error));
  const Answer* zone = &*zone_fetch.answer;
  // The zone is judged by its status only; the body is not examined.
  if (!is_success(zone->status))
    co_return fail(fmt::format("Cloudflare zone {} fetch returned {}: {}", cloudflare.zone_id,
                               status_text(zone->status), cut_body_text(zone->body)));
  co_return make_probe_result(
      true, kDns01,
      fmt::format("Cloudflare token verified; zone {} reachable. DNS-01 ready.", cloudflare.zone_id), start);
}

// The DNS-01 branch ignores `name`, and the HTTP-01 branch ignores the API base.
Task<ProbeResult> run_probe(const Config& config, std::string name, std::string cloudflare_api_base) {
  if (probe_uses_dns01(config))
    co_return co_await probe_dns01(*config.cloudflare, std::move(cloudflare_api_base));
  co_return co_await probe_http01(config.acme.http01_dir, std::move(name));
}

}  // namespace quillon
