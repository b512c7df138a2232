#pragma once
// Names for threads, as tools like top and gdb show them.

#include <string_view>
#include <thread>

namespace vireton {

// Linux keeps 15 bytes of a thread's name and refuses a longer one whole,
// so the name is cut to fit.
void set_thread_name(std::thread::native_handle_type thread, std::string_view name);
void set_thread_name(std::string_view name);  // the calling thread

}  // namespace vireton
