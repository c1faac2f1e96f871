#include "core/int128.h"

#include <algorithm>

namespace vesk::core {

std::string to_string(u128 value) {
    if (value == 0) return "0";
    std::string out;
    while (value != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string to_string(i128 value) {
    if (value >= 0) return to_string(static_cast<u128>(value));
    // Negate in unsigned arithmetic so that the smallest value does not overflow.
    return "-" + to_string(static_cast<u128>(0) - static_cast<u128>(value));
}

}  // namespace vesk::core
