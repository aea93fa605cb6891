#include "notify.hpp"

#include "error.hpp"

namespace quillon {

Task<void> send_notification(const SmtpConfig& smtp, NotifyEvent) {
  if (!smtp.enabled) co_return;
  throw Error("notification mail is not built yet");
}

}  // namespace quillon
