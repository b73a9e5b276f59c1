/*
 * Opens a model file and walks it once from front to back, accepting it only if its contents match
 * what the header implies. The magic number and header come first, because check_header settles
 * the dimensions and weight type that the later sections are measured against. The mel filters and
 * vocabulary follow, and then expected_tensors turns the header into a table of names, types and
 * shapes that the tensor loop ticks off. Reader keeps count of the bytes left, so a cut file shows
 * up as a failed read or skip. The first mismatch ends the check with a one-line error.
 */
#include "speech_model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <ggml.h>

namespace sonaline {

namespace {

// What whisper.cpp's loader and decoder take for granted. Every released
// model has these dimensions; the bounds on the rest keep every tensor size
// within the loader's 32-bit element counts.
constexpr std::uint32_t MODEL_MAGIC = 0x67676d6c;  // "ggml"
constexpr std::int32_t MIN_VOCAB = 51864;          // English-only
constexpr std::int32_t MAX_VOCAB = 51866;          // multilingual with 100 languages
constexpr std::int32_t AUDIO_CTX = 1500;           // the 30 s window
constexpr std::int32_t TEXT_CTX = 448;
// The largest tensor these bounds allow is the token embedding, 4096 * 51866 = 212,443,136
// elements, well below 2^31.
constexpr std::int32_t MAX_STATE = 4096;
constexpr std::int32_t MAX_LAYERS = 64;
constexpr std::int32_t FFT_BINS = 201;  // 1 + 400 / 2
constexpr std::int32_t QUANT_VERSION_FACTOR = 1000;
constexpr std::int32_t MAX_NAME_LENGTH = 256;
constexpr std::uint32_t MAX_TOKEN_LENGTH = 1024;

using Shape = std::array<std::int64_t, 4>;

// One row of the table the tensor loop checks against; seen is set when the file's tensor of that
// name turns up, which exposes both repeats and gaps.
struct Expected {
    ggml_type type;
    Shape shape;
    bool seen = false;
};

// Weight types whisper.cpp's converter and quantizer write.
bool weight_type(std::int32_t ftype, ggml_type& type) {
    switch (ftype) {
        case 0: type = GGML_TYPE_F32; return true;
        case 1: type = GGML_TYPE_F16; return true;
        case 2: type = GGML_TYPE_Q4_0; return true;
        case 3: type = GGML_TYPE_Q4_1; return true;
        case 7: type = GGML_TYPE_Q8_0; return true;
        case 8: type = GGML_TYPE_Q5_0; return true;
        case 9: type = GGML_TYPE_Q5_1; return true;
        case 10: type = GGML_TYPE_Q2_K; return true;
        case 11: type = GGML_TYPE_Q3_K; return true;
        case 12: type = GGML_TYPE_Q4_K; return true;
        case 13: type = GGML_TYPE_Q5_K; return true;
        case 14: type = GGML_TYPE_Q6_K; return true;
        default: return false;
    }
}

// Printable ASCII as is, every other byte as \xNN, so that a name from the
// file cannot break the one-line error.
std::string shown(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) {
        // A backslash is escaped too, as \x5c, so a literal \x41 in a name cannot be mistaken for
        // an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string shape_text(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

struct Header {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Fills wtype on the way and answers with the first value that does not fit. The order matters:
// the state size is known to be positive and shared by audio and text before it is divided by head
// counts and the block size.
Result<void> check_header(const Header& h, ggml_type& wtype) {
    auto bad = [](const std::string& what) { return Error{what}; };
    if (h.n_vocab < MIN_VOCAB || h.n_vocab > MAX_VOCAB)
        return bad("vocabulary size " + std::to_string(h.n_vocab) + " is not " + std::to_string(MIN_VOCAB) + " to " +
                   std::to_string(MAX_VOCAB));
    if (h.n_audio_ctx != AUDIO_CTX)
        return bad("audio context " + std::to_string(h.n_audio_ctx) + " is not " + std::to_string(AUDIO_CTX));
    if (h.n_text_ctx != TEXT_CTX)
        return bad("text context " + std::to_string(h.n_text_ctx) + " is not " + std::to_string(TEXT_CTX));
    if (h.n_audio_state != h.n_text_state)
        return bad("audio state " + std::to_string(h.n_audio_state) + " differs from text state " +
                   std::to_string(h.n_text_state));
    if (h.n_audio_state < 1 || h.n_audio_state > MAX_STATE)
        return bad("state size " + std::to_string(h.n_audio_state) + " is not 1 to " + std::to_string(MAX_STATE));
    for (auto [what, heads] : {std::pair{"audio", h.n_audio_head}, std::pair{"text", h.n_text_head}}) {
        // heads < 1 is tested first, so the remainder is not taken by zero; 384 with 6 heads
        // passes, 384 with 7 leaves 6 and fails.
        if (heads < 1 || h.n_audio_state % heads != 0)
            return bad(std::string(what) + " head count " + std::to_string(heads) + " does not divide state size " +
                       std::to_string(h.n_audio_state));
    }
    for (auto [what, layers] : {std::pair{"audio", h.n_audio_layer}, std::pair{"text", h.n_text_layer}}) {
        if (layers < 1 || layers > MAX_LAYERS)
            return bad(std::string(what) + " layer count " + std::to_string(layers) + " is not 1 to " +
                       std::to_string(MAX_LAYERS));
    }
    if (h.n_mels != 80 && h.n_mels != 128) return bad("mel band count " + std::to_string(h.n_mels) + " is not 80 or 128");
    // The thousands of ftype hold a quantization version and the remainder the weight type: 2007
    // gives 7, Q8_0. Negative values are refused beforehand because -1000 % 1000 is 0 and would
    // pass as F32.
    if (h.ftype < 0 || !weight_type(h.ftype % QUANT_VERSION_FACTOR, wtype))
        return bad("weight type " + std::to_string(h.ftype) + " is unknown");
    // Quantized rows are stored in whole blocks, so the row length has to be a multiple of the
    // block size: with 32 elements to a block, 384 makes 12 blocks and 400 is refused. Rows of 4 *
    // state then fit as well.
    if (h.n_audio_state % ggml_blck_size(wtype) != 0)
        return bad("state size " + std::to_string(h.n_audio_state) + " does not fit weight type " +
                   std::to_string(h.ftype));
    return {};
}

// The tensors whisper.cpp's loader creates, with their types and shapes.
std::map<std::string, Expected> expected_tensors(const Header& h, ggml_type wtype) {
    const ggml_type f32 = GGML_TYPE_F32;
    // Convolution kernels are not quantized: a Q5_0 model keeps them as F16, and only an F32 model
    // has them as F32.
    const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const std::int64_t s = h.n_audio_state;
    std::map<std::string, Expected> t;
    auto add = [&](const std::string& name, ggml_type type, Shape shape) { t.emplace(name, Expected{type, shape}); };
    // Adds one transformer block: 15 tensors for the encoder, and 24 for the decoder, whose cross
    // attention brings 9 more.
    auto block = [&](const std::string& prefix, bool cross) {
        add(prefix + "mlp_ln.weight", f32, {s, 1, 1, 1});
        add(prefix + "mlp_ln.bias", f32, {s, 1, 1, 1});
        // Shapes follow ggml's order, row length first, so this matrix has 4 * s rows of s
        // elements.
        add(prefix + "mlp.0.weight", wtype, {s, 4 * s, 1, 1});
        add(prefix + "mlp.0.bias", f32, {4 * s, 1, 1, 1});
        add(prefix + "mlp.2.weight", wtype, {4 * s, s, 1, 1});
        add(prefix + "mlp.2.bias", f32, {s, 1, 1, 1});
        for (const std::string attention : {"attn", "cross_attn"}) {
            if (attention == "cross_attn" && !cross) continue;
            add(prefix + attention + "_ln.weight", f32, {s, 1, 1, 1});
            add(prefix + attention + "_ln.bias", f32, {s, 1, 1, 1});
            for (const std::string part : {"query", "key", "value", "out"}) {
                add(prefix + attention + "." + part + ".weight", wtype, {s, s, 1, 1});
                if (part != "key") add(prefix + attention + "." + part + ".bias", f32, {s, 1, 1, 1});
            }
        }
    };
    add("encoder.positional_embedding", f32, {s, h.n_audio_ctx, 1, 1});
    add("encoder.conv1.weight", conv, {3, h.n_mels, s, 1});
    add("encoder.conv1.bias", f32, {1, s, 1, 1});
    add("encoder.conv2.weight", conv, {3, s, s, 1});
    add("encoder.conv2.bias", f32, {1, s, 1, 1});
    add("encoder.ln_post.weight", f32, {s, 1, 1, 1});
    add("encoder.ln_post.bias", f32, {s, 1, 1, 1});
    for (int i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
    add("decoder.positional_embedding", f32, {s, h.n_text_ctx, 1, 1});
    add("decoder.token_embedding.weight", wtype, {s, h.n_vocab, 1, 1});
    add("decoder.ln.weight", f32, {s, 1, 1, 1});
    add("decoder.ln.bias", f32, {s, 1, 1, 1});
    for (int i = 0; i < h.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
    return t;
}

// Sequential reads that never go past the file's end.
class Reader {
public:
    Reader(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

    // Does not wrap below zero, since position_ grows only after a check against left().
    std::uint64_t left() const { return size_ - position_; }

    bool read(void* out, std::size_t n) {
        // On failure the stream may have moved while position_ has not, so callers give up after a
        // false answer. Zero bytes succeed, which lets an empty vocabulary token through.
        if (left() < n || std::fread(out, 1, n, file_) != n) return false;
        position_ += n;
        return true;
    }
    template <class T>
    bool read(T& value) {
        return read(&value, sizeof value);
    }
    bool skip(std::uint64_t n) {
        // Seeking beyond the end succeeds in stdio, so the check against left() is what catches
        // cut data here.
        if (left() < n || fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
        position_ += n;
        return true;
    }

private:
    std::FILE* file_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

Error cut(const std::string& where) { return Error{"the file is cut short inside " + where}; }

}  // namespace

Result<File> open_model_file(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error{std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error{"not a regular file"};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here File owns the descriptor and closes it through fclose; only when fdopen fails is
    // it still ours to close.
    File file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return Error{std::strerror(errno)};
    }
    return file;
}

Result<void> check_speech_model_file(std::FILE* file) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) return Error{std::strerror(errno)};
    // Reader counts from position 0, so the stream has to start there whatever was read before.
    if (std::fseek(file, 0, SEEK_SET) != 0) return Error{std::strerror(errno)};
    Reader in(file, static_cast<std::uint64_t>(info.st_size));

    std::uint32_t magic = 0;
    if (!in.read(magic)) return cut("the header");
    if (magic != MODEL_MAGIC) return Error{"it is not a ggml model (wrong magic number)"};

    Header h{};
    // The order here is the order of the fields in the file.
    std::int32_t* fields[] = {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                              &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                              &h.n_text_layer, &h.n_mels, &h.ftype};
    for (std::int32_t* field : fields)
        if (!in.read(*field)) return cut("the header");
    ggml_type wtype = GGML_TYPE_F32;
    if (auto header = check_header(h, wtype); !header) return header;

    std::int32_t filter_mels = 0, filter_bins = 0;
    if (!in.read(filter_mels) || !in.read(filter_bins)) return cut("the mel filters");
    // Compared before the product below, so that is formed from known positive values: 80 * 201 *
    // 4 = 64,320 bytes.
    if (filter_mels != h.n_mels || filter_bins != FFT_BINS)
        return Error{"the mel filters are " + std::to_string(filter_mels) + " by " + std::to_string(filter_bins) +
                     ", not " + std::to_string(h.n_mels) + " by " + std::to_string(FFT_BINS)};
    if (!in.skip(std::uint64_t(filter_mels) * std::uint64_t(filter_bins) * sizeof(float))) return cut("the mel filters");

    std::int32_t tokens = 0;
    if (!in.read(tokens)) return cut("the vocabulary");
    if (tokens < 0 || tokens > h.n_vocab)
        return Error{"the vocabulary holds " + std::to_string(tokens) + " tokens, more than the model's " +
                     std::to_string(h.n_vocab)};
    bool has_space = false;  // the decoder suppresses " " at the start of every text
    for (std::int32_t i = 0; i < tokens; ++i) {
        std::uint32_t length = 0;
        if (!in.read(length)) return cut("the vocabulary");
        // Has to come before the read, as the buffer holds no more than this.
        if (length > MAX_TOKEN_LENGTH)
            return Error{"vocabulary token " + std::to_string(i) + " is " + std::to_string(length) + " bytes long"};
        char bytes[MAX_TOKEN_LENGTH];
        if (!in.read(bytes, length)) return cut("the vocabulary");
        if (length == 1 && bytes[0] == ' ') has_space = true;
    }
    if (!has_space) return Error{"the vocabulary lacks the token \" \""};

    std::map<std::string, Expected> expected = expected_tensors(h, wtype);
    // Runs to the exact end of the file, so stray bytes after the last tensor are parsed as
    // another header and refused.
    while (in.left() > 0) {
        std::int32_t dims = 0, name_length = 0, type = 0;
        if (!in.read(dims) || !in.read(name_length) || !in.read(type)) return cut("a tensor header");
        if (dims < 1 || dims > 4) return Error{"a tensor has " + std::to_string(dims) + " dimensions"};
        // Absent dimensions stay 1, so a one-dimensional tensor equals its {s, 1, 1, 1} entry.
        Shape shape{1, 1, 1, 1};
        for (std::int32_t d = 0; d < dims; ++d) {
            std::int32_t extent = 0;
            if (!in.read(extent)) return cut("a tensor header");
            shape[d] = extent;
        }
        if (name_length < 1 || name_length > MAX_NAME_LENGTH)
            return Error{"a tensor name is " + std::to_string(name_length) + " bytes long"};
        std::string name(static_cast<std::size_t>(name_length), '\0');
        if (!in.read(name.data(), name.size())) return cut("a tensor header");

        auto found = expected.find(name);
        // Past this point name equals a table entry, so the type and shape messages can print it
        // as it is.
        if (found == expected.end()) return Error{"tensor '" + shown(name) + "' is not part of this model"};
        Expected& want = found->second;
        if (want.seen) return Error{"tensor '" + shown(name) + "' appears twice"};
        want.seen = true;
        if (type != want.type)
            return Error{"tensor '" + name + "' has type " + std::to_string(type) + ", not " +
                         std::to_string(static_cast<int>(want.type))};
        // A negative or oversized extent fails here, before the byte count is formed from the
        // shape.
        if (shape != want.shape)
            return Error{"tensor '" + name + "' has shape " + shape_text(shape) + ", not " + shape_text(want.shape)};
        // Blocks per row times block bytes times rows. A Q8_0 matrix of 384 by 1536 has 384 / 32 =
        // 12 blocks of 34 bytes, so 408 * 1536 = 626,688 bytes. The division is exact because
        // check_header matched the state size to the block size.
        const std::uint64_t bytes = std::uint64_t(shape[0]) / std::uint64_t(ggml_blck_size(want.type)) *
                                    std::uint64_t(ggml_type_size(want.type)) * std::uint64_t(shape[1]) *
                                    std::uint64_t(shape[2]) * std::uint64_t(shape[3]);
        if (!in.skip(bytes)) return cut("tensor '" + name + "'");
    }
    // The file may end cleanly between two tensors, which only this pass over the table notices.
    for (const auto& [name, want] : expected)
        if (!want.seen) return Error{"tensor '" + name + "' is missing"};
    return {};
}

}  // namespace sonaline
