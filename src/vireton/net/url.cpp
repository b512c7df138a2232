/*
 * Judges URLs by their text: whether a secret may be sent to one, and how one reads with its
 * credentials cut away. Both public functions split the string themselves, and key_may_travel_to
 * relies on host_of for the host it tests when the scheme is not https.
 */
#include "vireton/net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "vireton/base/ascii.h"

namespace vireton::net {

namespace {

std::string_view host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

bool key_may_travel_to(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && ascii::lower(url.substr(0, scheme)) == "https") {
    return true;
  }
  const std::string host = ascii::lower(host_of(url));
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string url_without_credentials(std::string_view url) {
  // A query or fragment can carry a key ("?key=..."): neither names the
  // endpoint.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find('/', start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace vireton::net
