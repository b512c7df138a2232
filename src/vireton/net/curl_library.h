#pragma once
// libcurl, loaded the first time a request is made rather than when the
// program starts: it brings a few dozen shared libraries (TLS, HTTP/2,
// Kerberos, LDAP ...) that a run making no request would load and relocate
// for nothing. Only the HTTP client (http.cpp) includes this header.

#include <curl/curl.h>

namespace vireton::net::detail {

// The libcurl entry points the client calls, resolved once.
struct CurlLibrary {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
  void (*easy_reset)(CURL* easy) = nullptr;
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count,
                          int timeout_ms, int* ready) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left) = nullptr;
  const char* (*multi_strerror)(CURLMcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

// The soname of the libcurl the program was built against.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Opens `soname` and resolves every entry point; the handle is kept for the
// life of the process. Throws an Error carrying a SendError that names the
// library and what is missing. Does not initialise the library.
CurlLibrary load_curl_library(const char* soname);

// The program's libcurl: loaded and globally initialised on the first
// call, from any thread; a failed load is tried again on the next call.
// Throws as load_curl_library does.
const CurlLibrary& curl();

}  // namespace vireton::net::detail
