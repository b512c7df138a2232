#pragma once
#include <functional>
#include <string>

#include "vireton/base/error.h"

namespace vireton::testing {

// The alternate text ("msg: cause: …") of the vireton::Error that `f`
// throws, or "" when it throws none.
inline std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.alternate();
  }
  return "";
}

}  // namespace vireton::testing
