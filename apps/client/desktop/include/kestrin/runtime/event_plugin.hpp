#pragma once
// The shell's own event plugin ("plugin:event|..."): how pages subscribe to
// events and emit their own.
//   listen   {event}                 -> the subscription's id; the calling window's page then receives the event
//   unlisten {event, eventId}        -> null
//   emit     {event, payload?}       -> null; to every window and listener
//   emit_to  {target, event, payload?} -> null; to the window labelled target and every listener

#include <memory>

#include "kestrin/runtime/app.hpp"

namespace kestrin {

std::shared_ptr<Plugin> make_event_plugin();

}  // namespace kestrin
