// The fake Cloudflare API as a program, for tests that drive the real binary:
//
//   fake_cloudflare_server [--ca-dir DIR] [--zone ID] [--token T] [--bridge URL] [--proxy]
//                          [--port N] [--proxy-port N] [--script FILE] [--log FILE]
//
// Serves HTTPS on 127.0.0.1 (port 0 unless --port: the system picks) with a certificate
// signed by the CA in DIR (ca.pem and ca.key, made there when missing); with --proxy also
// answers CONNECT for api.cloudflare.com:443 on a second port. Prints "PORT PROXY_PORT"
// (0 without --proxy) alone on the first line of standard output, appends each request as
// one JSON line to FILE when given, and runs until SIGTERM or SIGINT, or until its standard
// input ends when that is a pipe. --bridge forwards TXT records to pebble-challtestsrv's
// management base URL. The script file is a JSON array of answers used in order:
//
//   [{"method": "POST", "prefix": "/client/v4/zones", "times": 1, "kind": "reply",
//     "status": 500, "body": "...", "delay_ms": 0}]
//
// Kinds: reply, silence, headers_only, close; "times" -1 means every time.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_cloudflare.hpp"
#include "test_support.hpp"

namespace {

void load_script(quillon::test::FakeCloudflare& fake, const std::string& path) {
  namespace bj = boost::json;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const bj::value doc = bj::parse(text.str());
  for (const auto& v : doc.as_array()) {
    const auto& o = v.as_object();
    auto str = [&](const char* key, const char* fallback) {
      auto* p = o.if_contains(key);
      return p ? std::string(p->as_string()) : std::string(fallback);
    };
    auto num = [&](const char* key, int64_t fallback) {
      auto* p = o.if_contains(key);
      return p ? p->to_number<int64_t>() : fallback;
    };
    using quillon::test::CfAnswer;
    std::string kind = str("kind", "reply");
    CfAnswer a = kind == "silence"        ? CfAnswer::silence()
                 : kind == "close"        ? CfAnswer::close()
                 : kind == "headers_only" ? CfAnswer::headers_only(int(num("status", 200)), str("body", ""))
                                          : CfAnswer::reply(int(num("status", 200)), str("body", ""));
    a = a.after(std::chrono::milliseconds(num("delay_ms", 0)));
    fake.script(str("method", "POST"), a, int(num("times", 1)), str("prefix", ""));
  }
}

}  // namespace

int main(int argc, char** argv) {
  quillon::test::FakeCloudflare::Options options;
  std::string script_path, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--ca-dir" && has_value) {
      options.ca_dir = argv[++i];
    } else if (a == "--zone" && has_value) {
      options.zone_id = argv[++i];
    } else if (a == "--token" && has_value) {
      options.token = argv[++i];
    } else if (a == "--bridge" && has_value) {
      options.bridge_url = argv[++i];
    } else if (a == "--proxy") {
      options.proxy = true;
    } else if (a == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--proxy-port" && has_value) {
      options.proxy_port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--script" && has_value) {
      script_path = argv[++i];
    } else if (a == "--log" && has_value) {
      log_path = argv[++i];
    } else {
      std::cerr
          << "usage: fake_cloudflare_server [--ca-dir DIR] [--zone ID] [--token T] [--bridge URL] [--proxy]"
             " [--port N] [--proxy-port N] [--script FILE] [--log FILE]\n";
      return 2;
    }
  }

  // The signals are taken by sigwait below, on this thread only.
  quillon::test::StopSignals stop_signals;

  try {
    // Its own bridge calls to challtestsrv go direct, whatever the caller's environment says.
    for (const char* p : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(p);
    quillon::test::FakeCloudflare fake(options);
    if (!script_path.empty()) load_script(fake, script_path);
    if (!log_path.empty()) fake.log_to_file(log_path);
    std::printf("%u %u\n", static_cast<unsigned>(fake.port()), static_cast<unsigned>(fake.proxy_port()));
    std::fflush(stdout);

    stop_signals.wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_cloudflare_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
