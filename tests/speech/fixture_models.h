// The fixture speech model directories made at build time.
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path speech_fixture(const std::string& name) {
    return std::filesystem::path(SPEECH_FIXTURES_DIR) / name;
}
