#pragma once
// What the program decides from a URL's text alone, before any request.

#include <string>
#include <string_view>

namespace vireton::net {

// Whether a secret (a bearer key) may be sent to `url`: over https, or to a
// loopback host (localhost, 127.0.0.0/8, ::1) over anything else, where no
// one on the network can read it.
bool key_may_travel_to(std::string_view url);

// `url` without user name, password, query or fragment.
std::string url_without_credentials(std::string_view url);

}  // namespace vireton::net
