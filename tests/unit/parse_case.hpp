#pragma once
// Checks one row of a table of parser cases: a value that must come out equal to `expected`,
// or (when `expected` is empty) an error whose text contains `error_part`.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

template <class Parsed, class Expected>
void expect_parsed(const Parsed& got, const std::optional<Expected>& expected,
                   std::string_view error_part) {
    if (expected) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, *expected);
    } else {
        ASSERT_FALSE(got);
        EXPECT_NE(std::string(got.error()).find(error_part), std::string::npos) << got.error();
    }
}
