// Notification mail: one event becomes one plain-text mail to every recipient, in one
// SMTP transaction over plain TCP.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "runtime.hpp"

namespace quillon {

struct IssuanceFailed {
  std::string domain;
  std::string error;
};
struct SansShrunk {
  std::string domain;
  std::vector<std::string> lost;
  std::vector<std::string> kept;
};
struct NoDns {
  std::string domain;
  std::vector<std::string> names;
};
struct NotLocal {
  std::string domain;
  std::string name;
  std::vector<std::string> resolved;
};
using NotifyEvent = std::variant<IssuanceFailed, SansShrunk, NoDns, NotLocal>;

// Sends the event's mail when `smtp.enabled` and the event's switch are on (a switched-off
// send is a success). Throws quillon::Error when the send fails.
Task<void> send_notification(const SmtpConfig& smtp, NotifyEvent event);

}  // namespace quillon
