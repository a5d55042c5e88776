#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devstack {

// Repeatable choices for the demo's made-up content: a splitmix64 sequence
// seeded from a text's hash, so the same request always gets the same answer.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : s_(seed) {}

    // FNV-1a of a text, continuing from `h`.
    static std::uint64_t hash(const std::string& s, std::uint64_t h = 1469598103934665603ULL) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        return h;
    }

    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1ULL << 24); }  // [0, 1)
    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }
    int pick(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    template <typename T>
    const T& from(const std::vector<T>& items) {
        return items[next() % items.size()];
    }

private:
    std::uint64_t s_;
};

}  // namespace devstack
