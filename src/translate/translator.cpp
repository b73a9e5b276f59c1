/*
 * Builds a ready translation engine from two directories: the runtime library is offered and
 * committed first, then the tokenizer definition is read and, for a separate model directory,
 * corrected in memory, and last the encoder and decoder sessions are opened. The order matters
 * because the sessions are made through the runtime's API. Each step hands back a Result, and the
 * first failure ends the load with its message, so a Translator exists only when all of its parts
 * do.
 */
#include "translator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<std::string> read_file(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return Error{path.string() + ": " + std::strerror(errno)};
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, n);
        // A short read means end of file or an error, and ferror below tells them apart. The bytes
        // are appended first, so the last partial block is kept; a file of exactly 65536 bytes
        // takes a second read of 0.
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return Error{path.string() + ": " + std::strerror(errno)};
    return bytes;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = next_code_point(text, at);
        // Length 1 marks a malformed byte: a genuine U+FFFD in the text takes three bytes in UTF-8
        // and must pass.
        if (c.value == REPLACEMENT_CHARACTER && c.length == 1) return false;
        at += c.length;
    }
    return true;
}

std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p) {
        // A trailing slash yields an empty last part, so "/a/./b/" and "/a/b" both reduce to "/",
        // "a", "b".
        if (part.empty() || part == ".") continue;
        out.push_back(part);
    }
    return out;
}

// Setting a member of null first makes it an object.
Result<void> ensure_object(json& value, const std::string& where) {
    if (value.is_null()) value = json::object();
    if (!value.is_object()) {
        return Error{"tokenizer.json: " + where + " is " + std::string(value.type_name()) + ", not an object"};
    }
    return {};
}

}  // namespace

bool same_directory(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Result<std::string> corrected_definition(std::string_view bytes) {
    json root;
    try {
        root = json::parse(bytes);
    } catch (const json::exception& e) {
        return Error{e.what()};
    }
    if (auto ok = ensure_object(root, "the top level"); !ok) return Error{ok.error()};
    root["normalizer"] = json{{"type", "NFKC"}};
    // Indexing a missing "model" inserts null, which ensure_object then turns into an object, so
    // the next assignment cannot throw on a wrong type.
    if (auto ok = ensure_object(root["model"], "the member \"model\""); !ok) return Error{ok.error()};
    root["model"]["unk_id"] = 1;
    try {
        return root.dump();
    } catch (const json::exception& e) {
        return Error{e.what()};
    }
}

Result<SessionPtr> open_session(const fs::path& model_dir, std::string_view file_name) {
    const OrtApi& api = ort_api();
    OrtSessionOptions* raw_options = nullptr;
    if (auto error = take_message(api.CreateSessionOptions(&raw_options)); !error.empty()) return Error{error};
    // Owned from here on, so that the early returns below release the options too.
    SessionOptionsPtr options(raw_options);
    if (auto error = take_message(api.SetIntraOpNumThreads(options.get(), INTRA_OP_THREADS)); !error.empty()) {
        return Error{error};
    }
    const fs::path file = model_dir / file_name;
    OrtSession* session = nullptr;
    if (auto error = take_message(api.CreateSession(ort_env(), file.c_str(), options.get(), &session)); !error.empty()) {
        return Error{error};
    }
    return SessionPtr(session);
}

Result<Translator> load_translator(const fs::path& runtime_dir, const fs::path& model_dir) {
    const fs::path library = runtime_dir / RUNTIME_LIBRARY_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(library, ec)) return Error{"ONNX Runtime is missing"};

    // The library has to be offered before commit_runtime, and both come before open_session asks
    // for the API.
    offer_runtime_library(library);
    if (auto committed = commit_runtime(); !committed) return Error{committed.error()};

    auto bytes = read_file(model_dir / TOKENIZER_FILE);
    if (!bytes) return Error{bytes.error()};
    std::string definition;
    if (same_directory(runtime_dir, model_dir)) {
        // This path skips the JSON round trip of corrected_definition, whose parser rejects
        // malformed UTF-8, so the check is made here by hand.
        if (!is_valid_utf8(bytes.value())) return Error{(model_dir / TOKENIZER_FILE).string() + ": not valid UTF-8"};
        definition = std::move(bytes).value();
    } else {
        auto corrected = corrected_definition(bytes.value());
        if (!corrected) return Error{corrected.error()};
        definition = std::move(corrected).value();
    }
    auto tokenizer = Tokenizer::from_json_text(definition);
    if (!tokenizer) return Error{tokenizer.error()};

    auto encoder = open_session(model_dir, ENCODER_FILE);
    if (!encoder) return Error{encoder.error()};
    auto decoder = open_session(model_dir, DECODER_FILE);
    if (!decoder) return Error{decoder.error()};
    return Translator{std::move(tokenizer).value(), std::move(encoder).value(), std::move(decoder).value()};
}

}  // namespace sonaline::translate
