#include "vireton/base/thread.h"

#include <pthread.h>

#include <string>

namespace vireton {

void set_thread_name(std::thread::native_handle_type thread, std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(thread, cut.c_str());
}

void set_thread_name(std::string_view name) { set_thread_name(::pthread_self(), name); }

}  // namespace vireton
