#pragma once
// The event bus: named events with a JSON payload, emitted to every window or
// to one, and heard by listeners inside the program and by the pages that
// subscribed to them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kestrin {

using EventId = std::uint64_t;

struct Event {
  std::string name;
  std::string payload;  // JSON text; "null" for an empty payload
  friend bool operator==(const Event&, const Event&) = default;
};

using EventHandler = std::function<void(const Event&)>;

// A call of a page callback (an id the page's transformCallback gave) with a
// message: an event of this name, with payload {"id": ID, "message": MESSAGE},
// handed straight to one window. The page calls the callback with the message
// and hands the event to no listener.
inline constexpr std::string_view kCallbackEvent = "kestrin://callback";
Event callback_event(std::uint64_t callback, std::string_view message_json);

class EventBus {
 public:
  // How an event reaches a page: called with the window's label for every
  // window that subscribed to the event's name.
  using PageDelivery = std::function<void(std::string_view window, const Event&)>;

  explicit EventBus(PageDelivery deliver_to_page);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Listeners inside the program hear every emission of the name, whatever
  // its target. Handlers run on the emitting thread.
  EventId listen(std::string event, EventHandler handler);
  // Heard at most once, then removed.
  EventId once(std::string event, EventHandler handler);
  void unlisten(EventId id);

  // A page's subscription, made through the event plugin.
  EventId listen_page(std::string window, std::string event);
  void unlisten_page(std::string_view window, EventId id);

  // To every subscribed page and every listener.
  void emit(std::string_view event, std::string payload_json = "null");
  // To the page of one window (when subscribed) and every listener.
  void emit_to(std::string_view window, std::string_view event, std::string payload_json = "null");

  template <class T>
  void emit_value(std::string_view event, const T& payload) {
    emit(event, support::json::to_text(payload));
  }

 private:
  struct Listener {
    EventId id;
    std::string event;
    std::shared_ptr<EventHandler> handler;
    std::shared_ptr<std::atomic<bool>> once_fired;  // set for once-listeners
  };
  struct PageListener {
    EventId id;
    std::string window;
    std::string event;
  };

  void deliver(const std::optional<std::string_view>& window, const Event& event);
  EventId add(std::string event, EventHandler handler, bool once);

  PageDelivery deliver_to_page_;
  std::mutex mutex_;
  EventId next_id_ = 1;
  std::vector<Listener> listeners_;
  std::vector<PageListener> page_listeners_;
};

}  // namespace kestrin
