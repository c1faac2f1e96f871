#pragma once

#include <tl/expected.hpp>

namespace vesk::core {

// A fallible result: a value or the module's own error (the interface of C++23 std::expected).
template <typename T, typename E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace vesk::core

namespace vesk {
using core::Result;
using core::unexpected;
}  // namespace vesk
