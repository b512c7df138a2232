#pragma once
// The names of the cases of a split table, after their rows, so that a
// case that fails or times out says which row it is.

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vireton::testing {

// A test name made of a row's description: its words, each begun in upper
// case, with all but ASCII letters and digits left out ("an honest fix" is
// "AnHonestFix", "--maxfail=1" is "Maxfail1", "the library's" is
// "TheLibrarys").
std::string case_name(std::string_view description);

// A name generator for INSTANTIATE_TEST_SUITE_P over the rows' indexes
// (::testing::Range): the name of row i is case_name(describe(i)).
template <typename Describe>
auto row_names(Describe describe) {
  return [describe](const ::testing::TestParamInfo<std::size_t>& row) {
    return case_name(describe(row.param));
  };
}

}  // namespace vireton::testing
