// The speech model file, checked before whisper.cpp reads it. whisper.cpp's
// loader trusts the file: a cut file loads with missing weights and a crafted
// header makes it divide by zero or abort, so every value it will rely on is
// checked here first, and whisper.cpp then reads the very file that passed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "result.h"

namespace sonaline {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Opens a regular file for reading without blocking on a FIFO or a device;
// the error is the system's description of the failure.
Result<File> open_model_file(const std::filesystem::path& path);

// Reads the whole file from its start and answers what in it whisper.cpp
// could not use: the header values, the mel filters, the vocabulary (the
// tokens decoding needs included), every tensor the loader expects with its
// shape and type, and the file's length. Leaves the position undefined.
Result<void> check_speech_model_file(std::FILE* file);

}  // namespace sonaline
