// A small stand-in for the downloadable model: three files laid out as the
// mirrors serve them, with digests computed by the openssl command (not by
// the code under test), and a catalogue in the real one's shape.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalogue.h"

class TestModel {
public:
    static constexpr std::uint64_t TOKENIZER_SIZE = 200'000;
    static constexpr std::uint64_t ENCODER_SIZE = 700'000;
    static constexpr std::uint64_t DECODER_SIZE = 500'000;
    static constexpr std::uint64_t TOTAL = TOKENIZER_SIZE + ENCODER_SIZE + DECODER_SIZE;

    // Writes the files under `root` ("tokenizer.json", "onnx/...").
    explicit TestModel(std::filesystem::path root);
    // The catalogue's texts point into this object.
    TestModel(const TestModel&) = delete;
    TestModel& operator=(const TestModel&) = delete;

    const std::vector<sonaline::models::ModelFile>& files() const { return files_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path served(std::size_t i) const { return root_ / std::string(files_[i].path); }

    // The flat installed layout in `dir`, as a finished download leaves it.
    void install_into(const std::filesystem::path& dir) const;

private:
    std::filesystem::path root_;
    std::vector<std::string> paths_;
    std::vector<std::string> digests_;
    std::vector<sonaline::models::ModelFile> files_;
};

// SHA-256 of a file as the openssl command prints it.
std::string openssl_sha256(const std::filesystem::path& file);

// Writes `size` pseudo-random bytes, different for each seed.
void write_random_file(const std::filesystem::path& file, std::uint64_t size, unsigned seed);

// Changes the byte at `offset` in place.
void flip_byte(const std::filesystem::path& file, std::uint64_t offset);
