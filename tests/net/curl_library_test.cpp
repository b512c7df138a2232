/*
 * Loads libraries by name in place of libcurl and checks that each failure is a SendError that
 * says what was missing.
 */
#include "vireton/net/curl_library.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vireton/base/error.h"
#include "vireton/net/http.h"

namespace vireton::net {
namespace {

using ::testing::HasSubstr;

// The SendError text a load of `soname` fails with; empty when it loads.
std::string curl_load_failure(const char* soname) {
  try {
    detail::load_curl_library(soname);
  } catch (const Error& e) {
    const SendError* send = e.find<SendError>();
    // An error of another type is reported here and yields text that matches no case.
    if (send == nullptr) {
      ADD_FAILURE() << soname << ": untyped error: " << e.alternate();
      return "?";
    }
    return send->display();
  }
  return "";
}

TEST(CurlLibrary, ALibraryThatCannotServeFailsNamingWhatIsMissing) {
  struct Case {
    const char* soname;
    std::string want;
  };
  const Case cases[] = {
      {"libvireton-absent.so.0", "could not load libvireton-absent.so.0, which HTTP requests need"},
      // Present, but not libcurl.
      {"libc.so.6", "libc.so.6 has no `curl_global_init`"},
  };
  // An absent file fails at loading, while libc loads and fails at the first function looked up in
  // it.
  for (const Case& c : cases) EXPECT_THAT(curl_load_failure(c.soname), HasSubstr(c.want));
}

}  // namespace
}  // namespace vireton::net
