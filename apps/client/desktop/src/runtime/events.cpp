#include "kestrin/runtime/events.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrin {

Event callback_event(std::uint64_t callback, std::string_view message_json) {
  return Event{std::string(kCallbackEvent),
               fmt::format(R"({{"id":{},"message":{}}})", callback, message_json.empty() ? "null" : message_json)};
}

EventBus::EventBus(PageDelivery deliver_to_page) : deliver_to_page_(std::move(deliver_to_page)) {}

EventId EventBus::add(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(mutex_);
  const EventId id = next_id_++;
  listeners_.push_back(Listener{id, std::move(event), std::make_shared<EventHandler>(std::move(handler)),
                                once ? std::make_shared<std::atomic<bool>>(false) : nullptr});
  return id;
}

EventId EventBus::listen(std::string event, EventHandler handler) {
  return add(std::move(event), std::move(handler), false);
}

EventId EventBus::once(std::string event, EventHandler handler) {
  return add(std::move(event), std::move(handler), true);
}

void EventBus::unlisten(EventId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

EventId EventBus::listen_page(std::string window, std::string event) {
  std::lock_guard lock(mutex_);
  const EventId id = next_id_++;
  page_listeners_.push_back(PageListener{id, std::move(window), std::move(event)});
  return id;
}

void EventBus::unlisten_page(std::string_view window, EventId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(page_listeners_, [&](const PageListener& l) { return l.id == id && l.window == window; });
}

void EventBus::emit(std::string_view event, std::string payload_json) {
  deliver(std::nullopt, Event{std::string(event), std::move(payload_json)});
}

void EventBus::emit_to(std::string_view window, std::string_view event, std::string payload_json) {
  deliver(window, Event{std::string(event), std::move(payload_json)});
}

void EventBus::deliver(const std::optional<std::string_view>& window, const Event& event) {
  // Collect under the lock, call without it: a handler may listen, unlisten
  // or emit in turn.
  std::vector<Listener> hit;
  std::vector<std::string> pages;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event.name) hit.push_back(l);
    for (const auto& p : page_listeners_) {
      if (p.event != event.name) continue;
      if (window && p.window != *window) continue;
      // A page hears an event once, however many subscriptions it holds.
      if (std::find(pages.begin(), pages.end(), p.window) == pages.end()) pages.push_back(p.window);
    }
    std::erase_if(listeners_, [&](const Listener& l) { return l.event == event.name && l.once_fired != nullptr; });
  }
  for (const auto& page : pages) deliver_to_page_(page, event);
  for (const auto& l : hit) {
    if (l.once_fired && l.once_fired->exchange(true)) continue;
    (*l.handler)(event);
  }
}

}  // namespace kestrin
