#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Services/HttpClient.h"

// A fuzz target checks properties of what the code under test gives; a
// broken one stops the run with a message (libFuzzer then keeps the input).
#define FUZZ_CHECK(cond, what)                                                     \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace fuzz {

// Each target: its name (the corpus folder) and its entry.
using Entry = void (*)(const uint8_t* data, size_t size);
struct Target {
    const char* name;
    Entry run;
};

// The input cut into fields at each 0x00 byte (the last field runs to the end).
inline std::string_view field(std::string_view input, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        const size_t z = input.find('\0', start);
        if (z == std::string_view::npos) return {};
        start = z + 1;
    }
    const size_t end = input.find('\0', start);
    return input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Replaces every "@K" of the input by the secret, so that answers quoting
// the secret back are easy for the fuzzer to make.
inline std::string with_secret(std::string_view input, const std::string& secret) {
    std::string out;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '@' && i + 1 < input.size() && input[i + 1] == 'K') {
            out += secret;
            ++i;
        } else {
            out += input[i];
        }
    }
    return out;
}

inline bool holds_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// An HTTP status taken from the input's first byte: mostly 200, else an error status.
inline long status_of(unsigned char b) {
    static const long statuses[] = {200, 200, 200, 200, 201, 204, 400, 401, 403, 404, 429, 500, 503, 302};
    return statuses[b % (sizeof statuses / sizeof statuses[0])];
}

// An HTTP answer made of the input: the status from its first byte, then the
// body and a Retry-After header as its first two fields. Nothing for an empty input.
inline std::optional<HttpResponse> response_of(const uint8_t* data, size_t size) {
    if (size < 1) return std::nullopt;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpResponse resp;
    resp.status = status_of(data[0]);
    resp.body = std::string(field(in, 0));
    resp.headers = {{"retry-after", std::string(field(in, 1))}};
    return resp;
}

}  // namespace fuzz

// Defines the entry of one target.
#define FUZZ_TARGET(name) void fuzz_##name(const uint8_t* data, size_t size)
