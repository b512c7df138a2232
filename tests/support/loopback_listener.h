#pragma once
// A TCP server of this machine's on 127.0.0.1 that accepts nobody, so that
// whether anything reached it shows as a connection waiting.

#include "vireton/base/fd.h"

namespace vireton::testing {

class LoopbackListener {
 public:
  // Listens on a free port; the test fails when it cannot.
  LoopbackListener();

  int port() const { return port_; }
  // Whether a connection has reached it.
  bool reached() const;

 private:
  UniqueFd listening_;
  int port_ = 0;
};

}  // namespace vireton::testing
