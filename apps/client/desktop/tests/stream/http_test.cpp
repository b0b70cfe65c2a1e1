// The base addresses the stream and service-API clients may talk to.
#include <gtest/gtest.h>

#include "kestrin/stream/http.hpp"

namespace kestrin {
namespace {

// Plain HTTP only to a loopback address: a name that merely starts like one
// resolves wherever its owner points it.
TEST(ServiceBase, PlainHttpOnlyToALoopbackAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com", true},
      {"https://127.attacker.example", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9", true},
      {"http://127.255.3.4", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://127.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://127.example", false},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://localhost.attacker.example", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  for (const auto& [base, allowed] : cases) {
    const auto checked = check_service_base(base);
    EXPECT_EQ(checked.has_value(), allowed) << base;
    if (!allowed && !checked.has_value() && std::string_view(base).starts_with("http://")) {
      EXPECT_EQ(checked.error().display(), std::string("plain HTTP is allowed only to a loopback host: ") + base);
    }
  }
}

}  // namespace
}  // namespace kestrin
