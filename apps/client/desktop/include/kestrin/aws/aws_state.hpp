#pragma once
// Managed state of the service-API commands: the slot of the service-API
// client, empty until the first command creates the client.

#include <memory>
#include <string_view>

#include "kestrin/runtime/async_mutex.hpp"

namespace kestrin {

class AwsClient;  // the service-API client

struct AwsState {
  static constexpr std::string_view state_name = "AwsState";
  AsyncMutex<std::shared_ptr<AwsClient>> client;
};

}  // namespace kestrin
