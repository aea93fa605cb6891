/*
 * Runs an aiosmtpd child on a loopback port and reads back the mails its Recorder handler writes
 * into a directory. The constructor creates the mail directory and calls launch up to five times.
 * launch picks a port, starts python3 with the fakes directory on PYTHONPATH and waits until the
 * port accepts or the child exits. mails reads numbered file groups 1, 2, … and stops at the first
 * number without a .done marker; wait_for polls mails until enough have arrived. The destructor
 * sends SIGTERM, then SIGKILL if the child is still up after ten seconds.
 */
#include "fakes/smtp_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace quillon::test {

namespace {

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Splits on LF only, keeping any CR. A final LF adds no empty element: "a\nb\n" gives {"a", "b"},
// and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

SmtpSink::SmtpSink() : mail_dir_(dir_ / "mail") {
  std::filesystem::create_directory(mail_dir_);
  // A port free when chosen may be taken by a test running alongside before aiosmtpd binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return;
  }
  throw std::runtime_error("aiosmtpd did not come up:\n" + log());
}

bool SmtpSink::launch() {
  // Releases the child of an earlier attempt before a new port is chosen.
  child_.reset();
  port_ = free_tcp_port();
  const std::string fakes = QUILLON_FAKES_DIR;
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                               "127.0.0.1:" + std::to_string(port_), "-c", "smtp_sink.Recorder",
                               mail_dir_.string()},
      dir_.path(), std::map<std::string, std::string>{{"PYTHONPATH", fakes}});
  // Stops waiting as soon as the child exits, so a failed bind does not cost the full 30 s; the
  // running check after it tells that case apart from a real start.
  bool up = wait_until([&] { return !child_->running() || accepts(port_); }, std::chrono::seconds(30));
  return up && child_->running();
}

SmtpSink::~SmtpSink() {
  if (child_ && child_->running()) {
    child_->signal(SIGTERM);
    if (!child_->wait(std::chrono::seconds(10))) child_->signal(SIGKILL);
  }
}

std::vector<ReceivedMail> SmtpSink::mails() const {
  std::vector<ReceivedMail> out;
  for (int n = 1;; ++n) {
    const std::string base = std::to_string(n);
    // A mail counts only once its .done marker exists, so a mail still being written is not read
    // half-way.
    if (!std::filesystem::exists(mail_dir_ / (base + ".done"))) break;
    ReceivedMail mail;
    mail.sender = read_file(mail_dir_ / (base + ".from"));
    mail.recipients = split_lines(read_file(mail_dir_ / (base + ".to")));
    mail.data = read_file(mail_dir_ / (base + ".data"));
    out.push_back(std::move(mail));
  }
  return out;
}

std::vector<ReceivedMail> SmtpSink::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::vector<ReceivedMail> got;
  wait_until(
      [&] {
        got = mails();
        return got.size() >= count;
      },
      limit);
  return got;
}

std::string SmtpSink::log() const { return child_ ? child_->out() + child_->err() : std::string(); }

}  // namespace quillon::test
