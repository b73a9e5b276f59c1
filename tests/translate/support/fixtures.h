// Where the generated fixture models and the runtime directories are, and a
// scratch directory that removes itself.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "translator.h"

namespace fixture {

namespace fs = std::filesystem;

inline fs::path models(const std::string& name) { return fs::path(FIXTURE_DIR) / name; }
inline fs::path runtime_dir() { return RUNTIME_DIR; }
inline fs::path fake_runtime(const std::string& kind) { return fs::path(FAKE_RUNTIMES_DIR) / kind; }

inline std::string read(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write(const fs::path& path, const std::string& bytes) {
    // Replaces what the file held before. The parent directory must exist; a failed write goes
    // unreported.
    std::ofstream(path, std::ios::binary) << bytes;
}

class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        // Two random numbers keep test processes that run side by side from sharing a directory.
        path_ = fs::temp_directory_path() / ("sonaline-translate-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

    // A model directory with copies of the named fixture's files.
    fs::path copy_model(const std::string& name, const std::string& into, bool with_decoder = true) const {
        const fs::path dir = path_ / into;
        fs::create_directories(dir);
        for (const char* file : {sonaline::translate::TOKENIZER_FILE, sonaline::translate::ENCODER_FILE,
                                 sonaline::translate::DECODER_FILE}) {
            // Compared as std::string, since == on two char pointers compares addresses.
            if (!with_decoder && std::string(file) == sonaline::translate::DECODER_FILE) continue;
            // Throws when the target exists, so each call needs a new name in `into`.
            fs::copy_file(models(name) / file, dir / file);
        }
        return dir;
    }

private:
    fs::path path_;
};

}  // namespace fixture
