#pragma once
// ASCII-only case and blank handling for protocol words, header names,
// configuration keys and identifiers. Bytes outside A-Z/a-z are never
// changed, whatever the C locale says (std::tolower would consult it).

#include <string>
#include <string_view>

namespace vireton::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Not empty, and every byte 0-9.
bool all_digits(std::string_view s);

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Equal after lowering both by ASCII rules.
bool iequals(std::string_view a, std::string_view b);

// Blanks as HTTP's optional white space counts them.
inline constexpr std::string_view kSpaceTab = " \t";
// Blanks and line ends.
inline constexpr std::string_view kSpaceTabLineEnds = " \t\r\n";

// `s` without leading and trailing bytes from `blanks`.
std::string_view trim(std::string_view s, std::string_view blanks = kSpaceTab);

}  // namespace vireton::ascii
