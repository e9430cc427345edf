// ClientTestUtil.h - host records filled with a marker byte, to see whether an operation
// wrote into them.
#pragma once

#include <cstring>

namespace client_test {

inline constexpr unsigned char kMarkerByte = 0x5A;

template <typename T>
T Filled() {
    T value;
    std::memset(&value, kMarkerByte, sizeof value);
    return value;
}

// True when every byte still holds the marker.
template <typename T>
bool Untouched(const T& value) {
    const T marked = Filled<T>();
    return std::memcmp(&marked, &value, sizeof value) == 0;
}

} // namespace client_test
