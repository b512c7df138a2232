#include "vireton/net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vireton::net {
namespace {

TEST(KeyMayTravelTo, OnlyEncryptedOrToThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://node.example/v1", true},   {"HTTPS://node.example", true},
      {"http://127.0.0.1:9090", true},     {"http://127.8.9.1", true},
      {"http://localhost:1/v1", true},     {"http://[::1]:9090", true},
      {"http://node.example:9090", false}, {"http://10.0.0.2", false},
      {"http://127.0.0.1.evil.example", false}, {"http://user@10.0.0.2", false},
      {"http://[::2]:1", false},           {"http://user@127.0.0.1:9/", true},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(key_may_travel_to(url), allowed) << url;
}

TEST(UrlWithoutCredentials, DropsUserInfoQueryAndFragmentOnly) {
  const struct {
    const char* url;
    const char* shown;
  } urls[] = {
      {"https://user:s3cret@gw.example/v1?key=k3y#frag", "https://gw.example/v1"},
      {"http://tok@[::1]:8080", "http://[::1]:8080"},
      {"gw.example/v1/a@b", "gw.example/v1/a@b"},
      {"https://gw.example/v1", "https://gw.example/v1"},
  };
  for (const auto& u : urls) EXPECT_EQ(url_without_credentials(u.url), u.shown) << u.url;
}

}  // namespace
}  // namespace vireton::net
