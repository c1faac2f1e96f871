#pragma once

#include <string>

namespace vesk::core {

// 128-bit integers for chain balances and timestamp differences on peer values.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Plain decimal text, no separators.
std::string to_string(u128 value);
std::string to_string(i128 value);

}  // namespace vesk::core
