#pragma once
// Unicode case mapping and character properties for the repository room,
// backed by ICU so that the rules follow the Unicode data rather than the C
// library's locale.

#include <string>
#include <string_view>

namespace vireton::repo {

// The text lower-cased by the full Unicode rules for strings, independent of
// any locale: context-dependent mappings such as the final sigma apply and
// one character may become several ("İ" becomes "i" and a combining dot).
// Invalid UTF-8 is first decoded with U+FFFD replacements, so the result is
// always valid UTF-8. Pure ASCII input takes a fast path with the same
// result.
std::string to_lower(std::string_view text);

// The Unicode Uppercase and Lowercase properties (wider than the letter
// categories Lu and Ll: they include, for instance, Roman numerals).
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// The Unicode Default_Ignorable_Code_Point property: characters a terminal
// draws as nothing (zero-width spaces and joiners, the byte order mark, the
// soft hyphen, tag characters, variation selectors and the like).
bool is_default_ignorable(char32_t c);

}  // namespace vireton::repo
