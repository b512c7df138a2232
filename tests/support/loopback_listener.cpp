/*
 * Binds with port 0 so that the kernel picks a free one, reads that number back for port(), and
 * polls the listening socket to see whether a connection is queued.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace vireton::testing {

LoopbackListener::LoopbackListener()
    : listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool listens =
      listening_ &&
      ::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listening_.get(), 8) == 0 &&
      ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0;
  EXPECT_TRUE(listens) << "cannot listen on loopback";
  port_ = ntohs(address.sin_port);
}

bool LoopbackListener::reached() const {
  pollfd pending{listening_.get(), POLLIN, 0};
  // The timeout of 0 makes this an instant look that never waits for a connection to come.
  return ::poll(&pending, 1, 0) > 0;
}

}  // namespace vireton::testing
