// Whether a copy of the model on disk is complete and intact: every file of
// the catalogue present with its exact size and SHA-256 digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "models/catalogue.h"

namespace sonaline::models {

inline constexpr std::size_t HASH_CHUNK_SIZE = 65'536;

// Appends each byte as two lower-case hex digits.
void hex_encode(std::span<const unsigned char> bytes, std::string& out);

// True when the file is there, a regular file (a link to one counts), exactly `size` bytes long (checked before any
// hashing) and its SHA-256 equals `sha256`, compared case-sensitively. Never fails.
bool verify_model_file(const std::filesystem::path& file, std::uint64_t size, std::string_view sha256);

// Every catalogue entry, in order, at dir / its local name; stops at the first
// failure. Other files in the directory are ignored.
bool verify_model_files(const std::filesystem::path& dir);
bool verify_model_files(const std::filesystem::path& dir, std::span<const ModelFile> files);

}  // namespace sonaline::models
