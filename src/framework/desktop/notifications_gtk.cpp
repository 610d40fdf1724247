// Desktop notifications through libnotify (the freedesktop notification service).
#include <libnotify/notify.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "services/notifications.hpp"

namespace pelnira::services::notifications {

namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  void show(const std::string& title, const std::string& body) override {
    // Showing is a D-Bus round trip that can wait long when no notification service answers;
    // it runs on a thread of its own so no caller waits for it.
    boost::asio::post(pool_, [title, body] {
      static std::once_flag once;
      static bool ready = false;
      std::call_once(once, [] { ready = notify_init("Pelnira"); });
      if (!ready) return;
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      if (!n) return;
      GError* error = nullptr;
      if (!notify_notification_show(n, &error) && error) g_error_free(error);  // ignored
      g_object_unref(G_OBJECT(n));
    });
  }

 private:
  boost::asio::thread_pool pool_{1};
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

}  // namespace pelnira::services::notifications
