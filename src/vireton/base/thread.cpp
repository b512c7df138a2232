/*
 * Names threads through pthread, and runs work on a new thread or, failing that, inline.
 */
#include "vireton/base/thread.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <utility>

namespace vireton {

void set_thread_name(std::thread::native_handle_type thread, std::string_view name) {
  // The copy supplies the terminating null a string_view may lack.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(thread, cut.c_str());
}

void set_thread_name(std::string_view name) { set_thread_name(::pthread_self(), name); }

std::jthread run_beside(std::function<void()> work) {
  const auto run = [](const std::function<void()>& w) {
    // An exception escaping a thread's function would terminate the process.
    try {
      w();
    } catch (...) {
      // Met again, and reported, by whoever needs what it made.
    }
  };
  try {
    return std::jthread(run, work);
  } catch (const std::system_error&) {
    // The thread was given a copy, so `work` is still intact here.
    run(work);
    return {};
  }
}

}  // namespace vireton
