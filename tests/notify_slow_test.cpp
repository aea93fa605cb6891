// The real binary against an SMTP tarpit: the mail gives up after the program's own reply
// limit (15 s, so this waits that long) and the helper answers again.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_support.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Greets with "220-" lines, one every 200 ms, until the client leaves (or a minute has
// passed, so that a client that never gives up cannot hold the test for ever).
class Tarpit {
 public:
  Tarpit() {
    auto [fd, port] = test::listen_on_loopback("tarpit", 4);
    listen_fd_ = fd;
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Tarpit() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  bool client_left() const { return client_left_; }

 private:
  void serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept(listen_fd_, nullptr, nullptr);
    }
    if (fd < 0) return;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (::send(fd, "220-wait\r\n", 10, MSG_NOSIGNAL) != 10) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
    client_left_ = !stop_ && std::chrono::steady_clock::now() < end;
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_left_{false};
  std::thread thread_;
};

TEST(MailTarpit, RenewNowAnswersAndTheHelperGoesOn) {
  Tarpit tarpit;
  test::TempDir dir;
  // The CLI port refuses: the renewal fails at once and its mail goes out.
  test::RefusingPort cli;
  test::write_file(
      dir / "quillon.toml",
      fmt::format(
          "[cgp]\nhost = \"127.0.0.1\"\nport = {}\nadmin_user = \"admin\"\nadmin_pass = \"secret\"\n\n"
          "[db]\npath = \"q.sqlite\"\n\n"
          "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n\n"
          "[smtp]\nenabled = true\nhost = \"127.0.0.1\"\nport = {}\nhelo = \"quillon.test\"\n"
          "from = \"quillon@quillon.test\"\nrecipients = [\"ops@quillon.test\"]\n",
          cli.port(), tarpit.port()));
  test::ChildProcess daemon({test::quillon_binary().string()}, dir.path(), {{"NO_COLOR", "1"}}, true);

  daemon.write_stdin("1 REQ {command=renewNow;domain=d.example;}\n");
  const std::string reply = daemon.read_line(40s).value_or("<no reply>");
  EXPECT_TRUE(reply.starts_with("1 RESP {error=\"renew d.example: cgp connect: ")) << reply;
  EXPECT_TRUE(test::wait_until([&] { return tarpit.client_left(); }, 5s));
  daemon.write_stdin("2 INTF\n");
  EXPECT_EQ(daemon.read_line(10s).value_or("<no reply>"), "2 INTF 1\r\n");

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0);
}

}  // namespace
}  // namespace quillon
