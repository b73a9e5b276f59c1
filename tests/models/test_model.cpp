/*
 * Builds a small model on disk and gives tests the means to hash, install and damage its files.
 * The constructor writes each file from a fixed seed, so contents repeat between runs, takes its
 * digest from the external command, and then builds the catalogue entries. Installing copies from
 * that served tree to the flat local names, leaving the originals intact.
 */
#include "test_model.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

std::string openssl_sha256(const fs::path& file) {
    const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run openssl");
    char line[256] = {};
    if (!std::fgets(line, sizeof line, pipe.get())) throw std::runtime_error("no digest from openssl");
    // With -r the digest comes first on the line; 64 hex characters are the 32 bytes of SHA-256,
    // and the file name after them is dropped.
    return std::string(line, 64);
}

void write_random_file(const fs::path& file, std::uint64_t size, unsigned seed) {
    fs::create_directories(file.parent_path());
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void flip_byte(const fs::path& file, std::uint64_t offset) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    // XOR with a non-zero constant changes any byte value, and flipping the same offset twice
    // restores it.
    f.put(static_cast<char>(c ^ 0x5a));
}

TestModel::TestModel(fs::path root) : root_(std::move(root)) {
    paths_ = {"tokenizer.json", "onnx/encoder_model_quantized.onnx", "onnx/decoder_model_quantized.onnx"};
    const std::uint64_t sizes[] = {TOKENIZER_SIZE, ENCODER_SIZE, DECODER_SIZE};
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        write_random_file(root_ / paths_[i], sizes[i], static_cast<unsigned>(i + 1));
        digests_.push_back(openssl_sha256(root_ / paths_[i]));
    }
    // Entries point into paths_ and digests_, so they are built only after both vectors have
    // stopped growing.
    for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], sizes[i], digests_[i]});
}

void TestModel::install_into(const fs::path& dir) const {
    fs::create_directories(dir);
    for (const auto& f : files_)
        fs::copy_file(root_ / std::string(f.path), dir / std::string(sonaline::models::local_name(f)),
                      fs::copy_options::overwrite_existing);
}
