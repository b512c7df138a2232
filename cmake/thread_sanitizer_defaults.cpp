// Linked into every program of the ThreadSanitizer build: the runtime's
// defaults, each of which TSAN_OPTIONS can still set otherwise.
//
// intercept_tls_get_addr=0: the runtime sizes a library's thread-local
// block, allocated on first use when the library was loaded at run time,
// from the 16 bytes before it whenever the block starts 16 bytes into a
// page, where glibc 2.19 to 2.24 kept a header. Later glibc takes these
// blocks from malloc, which the runtime replaces and whose blocks it
// already tracks, so the guess reads another allocation's bytes and the
// runtime then resets the shadow of whatever range they make: one from
// 2 MiB up to the libraries' mappings left it unable to map that shadow,
// and it ended the program with "ThreadSanitizer failed to allocate ...".
// libgnutls, which libcurl loads, takes its block that way in its
// destructor at exit.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options();

extern "C" const char* __tsan_default_options() { return "intercept_tls_get_addr=0"; }
