#pragma once
// Events from the native side: every event reaches the page and every native listener of its
// name. A native listener runs within `emit`, on the emitter's thread, and receives the
// payload as JSON text, so it must be short.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

class EventBus {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;
  // The page's side; the bridge installs it. Gets the event name and the payload as JSON text.
  using PageSink = std::function<void(const std::string& event, const std::string& payload_json)>;

  // The payload is JSON text already, so records keep their member order.
  util::Status emit(const std::string& event, const std::string& payload_json);
  util::Status emit(const std::string& event, const util::json& payload) {
    return emit(event, util::to_text(payload));
  }
  util::Status emit(const std::string& event, const util::ordered_json& payload) {
    return emit(event, util::to_text(payload));
  }

  int listen(const std::string& event, Listener l);
  void unlisten(int id);

  void set_page_sink(PageSink sink);

 private:
  std::mutex m_;
  std::map<int, std::pair<std::string, Listener>> listeners_;
  int next_ = 1;
  PageSink page_;
};

}  // namespace pelnira::framework
