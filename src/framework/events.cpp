/*
 * EventBus keeps native listeners under ids that grow from 1, each with its event name, beside one
 * page sink. Emit copies the matching listeners and the sink under the mutex, then calls the page
 * first and the listeners after, in id order.
 */
#include "framework/events.hpp"

namespace pelnira::framework {

util::Status EventBus::emit(const std::string& event, const std::string& payload_json) {
  std::vector<Listener> targets;
  PageSink page;
  {
    std::lock_guard l(m_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
    page = page_;
  }
  // Called outside our lock, so a listener may listen, unlisten or emit itself.
  if (page) page(event, payload_json);
  for (auto& t : targets) t(payload_json);
  return {};
}

int EventBus::listen(const std::string& event, Listener l) {
  std::lock_guard g(m_);
  // Ids are never reused, so unlistening a removed id erases nothing.
  int id = next_++;
  listeners_.emplace(id, std::make_pair(event, std::move(l)));
  return id;
}

void EventBus::unlisten(int id) {
  std::lock_guard g(m_);
  listeners_.erase(id);
}

void EventBus::set_page_sink(PageSink sink) {
  std::lock_guard g(m_);
  page_ = std::move(sink);
}

}  // namespace pelnira::framework
