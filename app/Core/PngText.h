#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Text chunks of PNG files, written by hand so that every value goes out
// uncompressed (several readers skip compressed ones).
namespace png_text {

using Entry = std::pair<std::string, std::string>;  // keyword, UTF-8 value

bool is_png(const std::string& bytes);

// One whole chunk (length, type, data, CRC): tEXt when the value is Latin-1
// text, an uncompressed iTXt otherwise. Keywords are cut to 79 Latin-1
// characters; NUL bytes never reach the file.
std::string text_chunk(const std::string& keyword, const std::string& utf8_value);

// The file with the entries' chunks placed right after IHDR. Text chunks of
// the same keywords already in the file are dropped; every other chunk,
// IDAT above all, is copied byte for byte. Nothing when the bytes are not a
// well-formed PNG (signature, chunk lengths, IHDR first, IEND last).
std::optional<std::string> insert_text_chunks(const std::string& png, const std::vector<Entry>& entries);

// The text chunks of a file, keyword and value (UTF-8), in file order; for
// tests and tools.
std::vector<Entry> read_text_chunks(const std::string& png);

// The concatenated data of every IDAT chunk.
std::string idat_bytes(const std::string& png);

}  // namespace png_text
