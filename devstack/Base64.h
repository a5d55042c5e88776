/*
 * Converts byte strings to and from base64 text with two independent functions. Both work in
 * groups of six bits: the encoder cuts three bytes into four characters, the decoder gathers bits
 * until a whole byte is ready. Neither keeps state between calls.
 */
#pragma once

#include <optional>
#include <string>

namespace devstack {

// URL-safe base64 without padding (JWT segments), and its reverse; the
// reverse also takes standard base64 and padding. Nothing for bad input.
inline std::string base64url_encode(const std::string& data) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for an empty or one-byte string.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One byte left over gives two characters, two give three: "A" becomes "QQ".
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        if (i + 1 < data.size()) out += abc[(v >> 6) & 63];
    }
    return out;
}

inline std::optional<std::string> base64url_decode(const std::string& text) {
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '-' || ch == '+')
            v = 62;
        else if (ch == '_' || ch == '/')
            v = 63;
        else if (ch == '=')
            break;
        else
            return std::nullopt;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Bits that never fill a byte are dropped: "QQ" carries 12 bits, gives 'A' and leaves 4.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace devstack
