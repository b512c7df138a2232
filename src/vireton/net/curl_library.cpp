/*
 * Opens libcurl at run time and fills a table of function pointers from it. Callers go through
 * curl(), whose first call runs load_curl_library, which looks the symbols up one by one with
 * resolve; the library's global initialisation follows before the table is handed out. A failed
 * open, look-up or initialisation is thrown as a SendError.
 */
#include "vireton/net/curl_library.h"

#include <dlfcn.h>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/net/http.h"

namespace vireton::net::detail {

namespace {

// F is deduced from the slot's declared signature and nothing compares it with the real function,
// so the declarations in CurlLibrary must match curl.h.
template <typename F>
void resolve(void* handle, const char* soname, const char* name, F*& slot) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw typed_error<SendError>(
        fmt::format("{} has no `{}`: HTTP requests need libcurl 7.66 or later", soname, name));
  }
  slot = reinterpret_cast<F*>(symbol);
}

}  // namespace

CurlLibrary load_curl_library(const char* soname) {
  // RTLD_LOCAL: its symbols, and those of the libraries it brings, stay out
  // of the way of anything loaded later.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw typed_error<SendError>(fmt::format("could not load {}, which HTTP requests need: {}",
                                             soname, why != nullptr ? why : "unknown reason"));
  }
  // Each slot starts null and is either filled below or makes the load throw, so a returned table
  // has no null entry. A slot added to CurlLibrary needs its own line here.
  CurlLibrary lib;
  try {
    resolve(handle, soname, "curl_global_init", lib.global_init);
    resolve(handle, soname, "curl_easy_init", lib.easy_init);
    resolve(handle, soname, "curl_easy_cleanup", lib.easy_cleanup);
    resolve(handle, soname, "curl_easy_reset", lib.easy_reset);
    resolve(handle, soname, "curl_easy_setopt", lib.easy_setopt);
    resolve(handle, soname, "curl_easy_strerror", lib.easy_strerror);
    resolve(handle, soname, "curl_multi_init", lib.multi_init);
    resolve(handle, soname, "curl_multi_cleanup", lib.multi_cleanup);
    resolve(handle, soname, "curl_multi_add_handle", lib.multi_add_handle);
    resolve(handle, soname, "curl_multi_remove_handle", lib.multi_remove_handle);
    resolve(handle, soname, "curl_multi_perform", lib.multi_perform);
    // The newest symbol of the set: it arrived in libcurl 7.66, hence the version in resolve's
    // message.
    resolve(handle, soname, "curl_multi_poll", lib.multi_poll);
    resolve(handle, soname, "curl_multi_info_read", lib.multi_info_read);
    resolve(handle, soname, "curl_multi_strerror", lib.multi_strerror);
    resolve(handle, soname, "curl_slist_append", lib.slist_append);
    resolve(handle, soname, "curl_slist_free_all", lib.slist_free_all);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  return lib;
}

const CurlLibrary& curl() {
  // A static's initialiser runs once even when threads race to it, and
  // again on the next call if it threw.
  static const CurlLibrary lib = [] {
    CurlLibrary loaded = load_curl_library(kCurlSoname);
    // Runs inside the static's initialiser, so no caller of curl() can reach an entry point before
    // it has finished.
    const CURLcode code = loaded.global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw typed_error<SendError>(fmt::format("could not initialise {}: {}", kCurlSoname,
                                               loaded.easy_strerror(code)));
    }
    return loaded;
  }();
  return lib;
}

}  // namespace vireton::net::detail
