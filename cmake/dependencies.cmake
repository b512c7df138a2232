# The third-party libraries the rooms link, as vireton::<name> targets.
#
# Every shared library the program names is loaded and relocated on each
# start, before main, whether or not the run calls it; at tens of libraries
# that is most of what a short command costs. So each library comes from the
# static archive Debian ships with its -dev package:
#   - tree-sitter, PCRE2 and LZ4 everywhere: small archives, cheap to link
#     into every test binary;
#   - {fmt}, which ships no archive, from one unit compiled here
#     (third_party/fmt);
#   - OpenSSL's libcrypto and ICU (whose data alone is 30 MB) and the C++
#     runtime in the program only, where the start-up time is paid: linked
#     into each of the test binaries they would cost disk and link time.
#     A target opts in with the VIRETON_STATIC_RUNTIME property; the
#     choice is made when the consuming executable links.
# libcurl is not linked at all: the HTTP client opens it on its first
# request (src/vireton/net/curl_library.h).

function(vireton_archive out name)
  find_library(${out} NAMES lib${name}.a NO_CACHE)
  if(NOT ${out})
    message(FATAL_ERROR "lib${name}.a not found: install the Debian -dev package that ships it "
                        "(scripts/setup)")
  endif()
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# A library always linked from its archive, with the include folders and
# compile flags of the pkg-config target `from`.
function(vireton_static_dependency name from archive)
  vireton_archive(path ${archive})
  add_library(vireton::${name} INTERFACE IMPORTED GLOBAL)
  get_target_property(includes ${from} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(vireton::${name} SYSTEM INTERFACE ${includes})
  endif()
  target_link_libraries(vireton::${name} INTERFACE ${path})
endfunction()

vireton_static_dependency(tree_sitter PkgConfig::TREE_SITTER tree-sitter)
vireton_static_dependency(pcre2 PkgConfig::PCRE2 pcre2-8)
vireton_static_dependency(lz4 PkgConfig::LZ4 lz4)

# A static archive as an imported target, linking `deps` after it.
function(vireton_archive_target name archive)
  vireton_archive(path ${archive})
  add_library(vireton_archive_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(vireton_archive_${name} PROPERTIES IMPORTED_LOCATION ${path}
                        INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

vireton_archive_target(crypto crypto ${CMAKE_DL_LIBS} Threads::Threads)
vireton_archive_target(icudata icudata)
vireton_archive_target(icuuc icuuc vireton_archive_icudata Threads::Threads m)
vireton_archive_target(icui18n icui18n vireton_archive_icuuc)

# A library linked from the archive target `archive` into a target whose
# VIRETON_STATIC_RUNTIME property is set, from the shared `shared` into any
# other; the headers are the shared ones' in both.
function(vireton_program_static_dependency name archive)
  set(shared ${ARGN})
  add_library(vireton::${name} INTERFACE IMPORTED GLOBAL)
  set(includes)
  foreach(target IN LISTS shared)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND includes ${dirs})
    endif()
  endforeach()
  if(includes)
    target_include_directories(vireton::${name} SYSTEM INTERFACE ${includes})
  endif()
  set(static "$<BOOL:$<TARGET_PROPERTY:VIRETON_STATIC_RUNTIME>>")
  target_link_libraries(vireton::${name} INTERFACE "$<${static}:vireton_archive_${archive}>")
  foreach(target IN LISTS shared)
    target_link_libraries(vireton::${name} INTERFACE "$<$<NOT:${static}>:${target}>")
  endforeach()
endfunction()

vireton_program_static_dependency(crypto crypto OpenSSL::Crypto)
vireton_program_static_dependency(icu_uc icuuc ICU::uc)
vireton_program_static_dependency(icu_i18n icui18n ICU::i18n ICU::uc)

# The compiled part of {fmt}; its users include the headers as they are.
get_target_property(fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
add_library(vireton_fmt STATIC ${PROJECT_SOURCE_DIR}/third_party/fmt/format.cpp)
target_include_directories(vireton_fmt SYSTEM PUBLIC ${fmt_includes})
add_library(vireton::fmt ALIAS vireton_fmt)

# The program (and any other target that sets VIRETON_STATIC_RUNTIME) links
# the C++ runtime in too. The sanitizers bring their own shared runtimes,
# which expect the shared C++ runtime.
function(vireton_static_runtime target)
  set_target_properties(${target} PROPERTIES VIRETON_STATIC_RUNTIME ON)
  if(NOT (VIRETON_ASAN OR VIRETON_TSAN))
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
