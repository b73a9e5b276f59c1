// A temporary stream standing in for standard error, and what was written to it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace sonaline {

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

inline std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

}  // namespace sonaline
