#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devstack {

// Writes 8-bit RGB pixels (row by row, 3 bytes each) as a PNG file.
class PngEncoder {
public:
    // `level`: zlib compression level (1 is fastest).
    static std::string encode_rgb(int width, int height, const std::vector<std::uint8_t>& rgb, int level = 3);
};

}  // namespace devstack
