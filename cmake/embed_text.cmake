# Writes OUTPUT, a C++ unit that defines `std::string_view FUNCTION()` in
# NAMESPACE (declared in HEADER) returning the bytes of INPUT exactly: a
# char array, so that any byte stands as it is. The unit names INPUT by its
# file name alone, so that it is the same in every clone.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Sixteen bytes a line.
set(sixteen "")
foreach(i RANGE 15)
  string(APPEND sixteen "'[^']*',")
endforeach()
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
get_filename_component(name ${INPUT} NAME)
file(WRITE ${OUTPUT}
"// Generated at build time from ${name}.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {

// The bytes, and a terminating zero so that an empty file needs no
// empty array.
constexpr char kBytes[] = {
    ${bytes}'\\0'};

}  // namespace

std::string_view ${FUNCTION}() { return {kBytes, sizeof kBytes - 1}; }

}  // namespace ${NAMESPACE}
")
