/*
 * Runs the pebble ACME server and pebble-challtestsrv as child processes on loopback ports, plus
 * an in-process HTTP server that answers http-01 challenges from files in a temporary directory.
 * The constructor clears proxy variables, issues pebble's TLS certificate from the tests' CA and
 * starts the challenge server, then launches both children, retrying with new ports when a port is
 * already in use. Each child inherits a filtered environment and writes its output to a log in the
 * temporary directory. The remaining methods reach pebble's management port and challtestsrv's
 * management API to fetch roots and set DNS records.
 */
#include "fakes/pebble.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "http_client.hpp"
#include "json_reader.hpp"

extern char** environ;

namespace quillon::test {

namespace {

// Removed from this process's environment by the constructor and filtered out of each child's
// environment.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Binds port 0 on loopback, reads back the port the kernel chose and closes the socket; the port
// is only known to be free at that moment, which is why the constructor retries a launch.
int free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// Owns one child process; the destructor stops and reaps it.
struct Pebble::Child {
  pid_t pid = -1;
  std::filesystem::path log;

  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::filesystem::path log_path)
      : log(std::move(log_path)) {
    // The predicate is true for any name starting with PEBBLE_ and for each listed proxy variable;
    // the child's PEBBLE_ settings are passed in extra_env.
    auto image = exec_image(
        argv,
        [](std::string_view name) {
          bool drop = name.starts_with("PEBBLE_");
          for (const char* p : kProxyVars) drop = drop || name == p;
          return drop;
        },
        extra_env);

    // fork and exec rather than posix_spawn: the child must end with the test (see
    // end_with_parent), which a spawn cannot arrange.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties the log on each launch; O_CLOEXEC closes these descriptors at exec, while
    // the dup2 copies on 0, 1 and 2 do not carry the flag and survive.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
      const int err = errno;
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(err)));
    }
    // Built before fork, so after fork the child only needs write and _exit.
    const std::string exec_failed = fmt::format("cannot run {}\n", argv[0]);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      // The parent's pid is read before fork, so the child has it without calling getppid.
      end_with_parent(parent);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvpe(image.argv[0], image.argv.data(), image.envp.data());
      // Reached only when exec failed; the message goes to stderr, which is already the log, and
      // the child exits with 127.
      [[maybe_unused]] auto n = ::write(2, exec_failed.data(), exec_failed.size());
      _exit(127);
    }
    // Saved at once because the close calls below may overwrite errno.
    const int err = errno;
    ::close(in);
    ::close(out);
    if (pid < 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(err)));
  }

  // Sends SIGTERM and polls up to 200 times at 10 ms, about 2 s in all, then sends SIGKILL and
  // blocks in waitpid so no zombie is left.
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // waitpid with WNOHANG returns 0 while the child runs; once it has exited and been reaped this
  // returns false.
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Answers GET /.well-known/acme-challenge/<token> with the file of that name, one
// connection at a time, which is all pebble's validation needs.
struct Pebble::StaticServer {
  int fd = -1;
  int port = 0;
  std::filesystem::path dir;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  // Request paths in arrival order, guarded by mutex; appended by the server thread and copied out
  // by validation_requests.
  std::vector<std::string> requests;

  explicit StaticServer(std::filesystem::path d) : dir(std::move(d)) {
    // Listens on an ephemeral loopback port with a backlog of 16; the chosen port is read back
    // with getsockname.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("static server: cannot listen");
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { run(); });
  }

  ~StaticServer() {
    stop = true;
    thread.join();
    ::close(fd);
  }

  // Polls with a 50 ms timeout so stop is checked at least that often; each connection is served
  // and closed before the next accept.
  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    // A loaded machine may be slow to send the request; a stopping server gives up at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until the end of the headers or 64 KiB; any body is ignored.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 || stop || std::chrono::steady_clock::now() >= deadline) return;
      if (ready == 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    std::string line = in.substr(0, in.find("\r\n"));
    // The target lies between the first and last space of the request line; a malformed line
    // leaves path empty, which ends in 404.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string path = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    // A client that has this server as its HTTP proxy asks in proxy form
    // (GET http://name/.well-known/...): the name is any of ours, the path is what counts.
    if (path.starts_with("http://")) {
      size_t slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(path);
    }
    constexpr std::string_view prefix = "/.well-known/acme-challenge/";
    std::string status = "404 Not Found", body;
    if (path.starts_with(prefix)) {
      std::string token = path.substr(prefix.size());
      auto file = dir / token;
      // A token with '/' or ".." is refused, so only files directly in dir are served.
      if (token.find('/') == std::string::npos && token.find("..") == std::string::npos &&
          std::filesystem::is_regular_file(file)) {
        status = "200 OK";
        body = read_file(file);
      }
    }
    std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  status, body.size(), body);
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
};

Pebble::Pebble(Options options) {
  // Done before http_global_init so the HTTP client starts without these variables set.
  for (const char* p : kProxyVars) ::unsetenv(p);
  http::http_global_init();
  const auto& dir = tmp_.path();
  challenge_dir_ = dir / "challenges";
  std::filesystem::create_directories(challenge_dir_);

  // pebble's HTTPS front, signed by the tests' CA.
  const TestCa& ca = TestCa::instance();
  ca_file_ = ca.ca_file();
  // Writes wfe.pem and wfe.key into dir, the paths pebble.json names as pebble's certificate and
  // key.
  ca.issue(dir, "wfe", {"localhost"}, {"127.0.0.1"});

  // Started before any launch because its port goes into pebble.json as httpPort.
  server_ = std::make_unique<StaticServer>(challenge_dir_);
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  // The ports are free when chosen but may be taken by a test running alongside before
  // pebble binds them; then pebble exits and the launch is tried again with new ports.
  for (int attempt = 1;; ++attempt) {
    // Up to 5 attempts; the logs are read before the children are reset, and only a report
    // containing "address already in use" leads to another try.
    if (launch(options)) return;
    std::string report = logs();
    pebble_.reset();
    challtestsrv_.reset();
    if (attempt == 5 || report.find("address already in use") == std::string::npos)
      throw std::runtime_error("pebble did not come up:\n" + report);
  }
}

// Picks five fresh ports, writes the config, starts both children and waits for them against one
// 30 s deadline; returns false when either has died or pebble's directory does not answer 200.
bool Pebble::launch(const Options& options) {
  const auto& dir = tmp_.path();
  acme_port_ = free_port(SOCK_STREAM);
  management_port_ = free_port(SOCK_STREAM);
  challtest_management_port_ = free_port(SOCK_STREAM);
  int tls_port = free_port(SOCK_STREAM);
  int dns_port = free_port(SOCK_DGRAM);

  // httpPort is the static server's port, so pebble's http-01 validation requests arrive there.
  write_file(dir / "pebble.json",
             fmt::format(R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
"certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "",
"externalAccountBindingRequired": false}}}})",
                         acme_port_, management_port_, (dir / "wfe.pem").string(), (dir / "wfe.key").string(),
                         server_->port, tls_port));

  challtestsrv_ = std::make_unique<Child>(
      std::vector<std::string>{"pebble-challtestsrv", "-dns01", fmt::format("127.0.0.1:{}", dns_port), "-http01", "",
                               "-https01", "", "-tlsalpn01", "", "-management",
                               fmt::format("127.0.0.1:{}", challtest_management_port_), "-defaultIPv4", "127.0.0.1",
                               "-defaultIPv6", ""},
      std::vector<std::string>{}, dir / "challtestsrv.log");
  // PEBBLE_WFE_NONCEREJECT takes the percentage from options; the other two variables are fixed
  // for every launch.
  pebble_ = std::make_unique<Child>(
      std::vector<std::string>{"pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                               fmt::format("127.0.0.1:{}", dns_port)},
      std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", fmt::format("PEBBLE_WFE_NONCEREJECT={}", options.nonce_reject_percent),
                               "PEBBLE_AUTHZREUSE=0"},
      dir / "pebble.log");

  // Any exception, such as a refused connection or a timeout, counts as not ready.
  auto ready = [&](const std::string& url) {
    http::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(2);
    try {
      return http::perform(req).status == 200;
    } catch (...) {
      return false;
    }
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stops early when pebble exits, as it does when a port was taken.
  while (pebble_->alive() && !ready(directory_url()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The management port of challtestsrv answers 404 on / once it listens.
  auto challtest_up = [&] {
    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/", challtest_management_port_);
    req.timeout = std::chrono::seconds(2);
    try {
      // Any answer at all shows the port is listening; 404 is expected.
      return http::perform(req).status > 0;
    } catch (...) {
      return false;
    }
  };
  while (challtestsrv_->alive() && !challtest_up() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked once more so a child that died after answering is caught.
  return pebble_->alive() && challtestsrv_->alive() && ready(directory_url());
}

// Stops pebble first, then challtestsrv, then the challenge server.
Pebble::~Pebble() {
  pebble_.reset();
  challtestsrv_.reset();
  server_.reset();
}

int Pebble::http01_port() const { return server_->port; }

std::string Pebble::directory_url() const { return fmt::format("https://127.0.0.1:{}/dir", acme_port_); }

// Fetched over HTTPS from pebble's management port; any status other than 200 throws.
std::string Pebble::root_pem() const {
  http::Request req;
  req.url = fmt::format("https://127.0.0.1:{}/roots/0", management_port_);
  http::Response r = http::perform(req);
  if (r.status != 200) throw std::runtime_error("roots/0: " + std::to_string(r.status));
  return r.body;
}

void Pebble::add_a(const std::string& host, const std::string& address) const {
  http::Request req;
  req.method = http::Method::Post;
  req.url = fmt::format("http://127.0.0.1:{}/add-a", challtest_management_port_);
  // The trailing dot is appended unconditionally here, unlike fqdn below.
  req.body = fmt::format(R"({{"host":"{}.","addresses":["{}"]}})", host, address);
  http::Response r = http::perform(req);
  if (r.status != 200) throw std::runtime_error("add-a: " + std::to_string(r.status));
}

namespace {

void challtest_post(const std::string& base, std::string_view what, const std::string& body) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = fmt::format("{}/{}", base, what);
  req.body = body;
  http::Response r = http::perform(req);
  if (r.status != 200) throw std::runtime_error(fmt::format("{}: {}", what, r.status));
}

// "a.example" becomes "a.example."; a name already ending in a dot is unchanged.
std::string fqdn(const std::string& host) { return host.ends_with('.') ? host : host + "."; }

}  // namespace

std::string Pebble::challtestsrv_url() const { return fmt::format("http://127.0.0.1:{}", challtest_management_port_); }

void Pebble::set_txt(const std::string& host, const std::string& value) const {
  // append_string writes host and value as JSON strings.
  std::string body = R"({"host":)";
  json::append_string(body, fqdn(host));
  body += R"(,"value":)";
  json::append_string(body, value);
  body += "}";
  challtest_post(challtestsrv_url(), "set-txt", body);
}

void Pebble::clear_txt(const std::string& host) const {
  std::string body = R"({"host":)";
  json::append_string(body, fqdn(host));
  body += "}";
  challtest_post(challtestsrv_url(), "clear-txt", body);
}

std::vector<std::string> Pebble::validation_requests() const {
  // Copied under the server's lock because the server thread may be appending.
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

std::string Pebble::logs() const {
  std::string out;
  // Log files that do not exist yet are skipped; each present one is prefixed by a header line
  // with its name.
  for (auto name : {"pebble.log", "challtestsrv.log"}) {
    auto p = tmp_.path() / name;
    if (std::filesystem::exists(p)) out += fmt::format("--- {}\n{}\n", name, read_file(p));
  }
  return out;
}

}  // namespace quillon::test
