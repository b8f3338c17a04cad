#pragma once
// std::expected, or its stand-in where the compiler's standard library lacks it.

#include "ble/expected.hpp"

namespace zarvo {
using ble::expected;
using ble::unexpected;
}  // namespace zarvo
