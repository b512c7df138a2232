#pragma once
// Small text helpers shared by the language adapters and the walker.

#include <string_view>
#include <vector>

namespace vireton::repo::detail {

// The text split into words at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace vireton::repo::detail
