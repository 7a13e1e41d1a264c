#pragma once
// What the per-address benchmarks share: the addresses they walk and the
// floor they are set beside, a std::unordered_map by address under one
// std::mutex.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::bench {

constexpr size_t kAddresses = 1000;

inline const std::vector<std::string>& Addresses() {
    static const std::vector<std::string> ips = [] {
        std::vector<std::string> v;
        for (size_t i = 0; i < kAddresses; ++i)
            v.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7");
        return v;
    }();
    return ips;
}

template <class TValue>
struct TLockedAddressMap {
    std::mutex Lock;
    std::unordered_map<std::string, TValue> Map;
};

} // namespace corvane::bench
