#pragma once
// Splitting identifiers into words, shared by the chunk index and the
// repository graph so both cut names the same way.

#include <string>
#include <string_view>
#include <vector>

namespace vireton::repo {

// The pieces of one identifier part (a run without "_"): a new piece starts
// before an upper-case character that follows a lower-case character or an
// ASCII digit, or that is followed by a lower-case character; so
// "getJSONValue" gives get, json, value and "utf8Decoder" gives utf8,
// decoder. Only ASCII letters are lowered ("Ünïcode" stays as written).
// Case is the Unicode Uppercase and Lowercase properties. Bytes that are not
// valid UTF-8 are kept and count as neither case.
std::vector<std::string> split_identifier_words(std::string_view part);

}  // namespace vireton::repo
