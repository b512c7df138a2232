#pragma once
// Names for threads, as tools like top and gdb show them, and work run
// beside the caller's.

#include <functional>
#include <string_view>
#include <thread>

namespace vireton {

// Linux keeps 15 bytes of a thread's name and refuses a longer one whole,
// so the name is cut to fit.
void set_thread_name(std::thread::native_handle_type thread, std::string_view name);
void set_thread_name(std::string_view name);  // the calling thread

// Runs `work` on a thread of its own, joined when what this returns goes;
// on the calling thread when no thread is to be had (nothing joinable is
// returned then). Only for work whose failure something later meets again
// and reports: what it throws is dropped.
std::jthread run_beside(std::function<void()> work);

}  // namespace vireton
