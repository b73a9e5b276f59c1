/*
 * Translates text sentence by sentence with an encoder and a decoder model. Each piece is
 * tokenized and encoded once; the decoder then runs repeatedly over all tokens so far, and the
 * best-scoring token of its last position is appended until the end token or the length limit. The
 * generated ids are checked, decoded and trimmed, and the pieces are joined with spaces. The ONNX
 * Runtime must have been committed before any non-empty text is translated.
 */
#include "translate_text.h"

#include <array>
#include <bit>
#include <memory>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

bool is_sentence_mark(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Signed keys that order floats as IEEE 754 totalOrder does.
std::int32_t total_order_key(float value) {
    // Non-negative floats keep their bits. For negative ones the shift gives all ones, so every
    // bit but the sign is flipped and a larger magnitude gives a smaller key: -1.0 goes from
    // 0xBF800000 to 0xC07FFFFF and -2.0 from 0xC0000000 to 0xBFFFFFFF. -0.0 becomes -1, just below
    // the 0 of +0.0.
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// Wording for the error in logits_row, which refuses everything but 32-bit floats.
const char* element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "32-bit float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "64-bit float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "16-bit float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "64-bit integer";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "32-bit integer";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "8-bit integer";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "8-bit unsigned integer";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "boolean";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        default: return "non-float";
    }
}

const char* value_kind_name(ONNXType type) {
    switch (type) {
        case ONNX_TYPE_SEQUENCE: return "sequence";
        case ONNX_TYPE_MAP: return "map";
        case ONNX_TYPE_OPTIONAL: return "optional";
        case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
        default: return "non-tensor value";
    }
}

// Returns from the enclosing function when the call fails, so it fits only functions that return a
// Result. The do-while makes it a single statement, and take_message releases the status.
#define ORT_TRY(call)                                                  \
    do {                                                               \
        if (std::string error_ = take_message(call); !error_.empty()) \
            return Error{std::move(error_)};                           \
    } while (0)

// One model run with named inputs, keeping the first output by position.
Result<ValuePtr> run_first_output(OrtSession* session, const char* model, std::span<const char* const> names,
                                  std::span<const OrtValue* const> inputs) {
    const OrtApi& api = ort_api();
    std::size_t outputs = 0;
    ORT_TRY(api.SessionGetOutputCount(session, &outputs));
    if (outputs == 0) return Error{std::string("the ") + model + " model gave no output"};
    OrtAllocator* allocator = nullptr;
    // The default allocator belongs to the runtime and is not released here.
    ORT_TRY(api.GetAllocatorWithDefaultOptions(&allocator));
    char* raw_name = nullptr;
    ORT_TRY(api.SessionGetOutputName(session, 0, allocator, &raw_name));
    const auto free_name = [&](char* p) { allocator->Free(allocator, p); };
    // The runtime allocated the name with this allocator, so the same one must free it. The owner
    // stays alive through the run, which reads the name.
    std::unique_ptr<char, decltype(free_name)> name(raw_name, free_name);
    const char* output_names[] = {name.get()};
    OrtValue* output = nullptr;
    // A null output asks the runtime to allocate the tensor; ownership then passes to the returned
    // pointer.
    ORT_TRY(api.Run(session, nullptr, names.data(), inputs.data(), inputs.size(), output_names, 1, &output));
    if (!output) return Error{std::string("the ") + model + " model gave no output"};
    return ValuePtr(output);
}

// Points into the output tensor without owning it, so it must not be used after that tensor is
// released.
struct Logits {
    const float* data;
    std::size_t size;
};

// The last V values of the decoder's first output, after checking its kind.
Result<Logits> logits_row(OrtValue* output) {
    const OrtApi& api = ort_api();
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    ORT_TRY(api.GetValueType(output, &kind));
    // The calls below are meant for tensors, so the kind has to be settled first.
    if (kind != ONNX_TYPE_TENSOR) {
        return Error{std::string("the decoder output is a ") + value_kind_name(kind) + ", not a tensor of 32-bit floats"};
    }
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    ORT_TRY(api.GetTensorTypeAndShape(output, &raw_info));
    TensorInfoPtr info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    ORT_TRY(api.GetTensorElementType(info.get(), &type));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return Error{std::string("the decoder output holds ") + element_type_name(type) + " values, not 32-bit floats"};
    }
    const OrtMemoryInfo* memory = nullptr;
    ORT_TRY(api.GetTensorMemoryInfo(output, &memory));
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    api.MemoryInfoGetDeviceType(memory, &device);
    // The values are read directly through a pointer, which works only for memory the CPU can
    // reach.
    if (device != OrtMemoryInfoDeviceType_CPU) return Error{"the decoder output is not in CPU memory"};

    std::size_t rank = 0;
    ORT_TRY(api.GetDimensionsCount(info.get(), &rank));
    std::vector<std::int64_t> dims(rank);
    ORT_TRY(api.GetDimensions(info.get(), dims.data(), rank));
    std::size_t count = 0;
    ORT_TRY(api.GetTensorShapeElementCount(info.get(), &count));
    if (rank < 3) {
        return Error{"the decoder output has an unusable shape: " + std::to_string(rank) +
                     " dimensions, at least 3 are needed"};
    }
    if (dims[2] < 0) return Error{"the decoder output has an unusable shape: no size for its third dimension"};
    const auto v = static_cast<std::size_t>(dims[2]);
    // choose_token reads the first value and leaves out the last, so it needs at least two.
    if (v <= 1) return Error{"empty logits"};
    // Keeps count - v below from wrapping around. A shape of 1, 0, 5, for example, has a count of
    // 0.
    if (count < v) return Error{"the decoder output has an unusable shape: fewer values than its third dimension"};
    float* data = nullptr;
    ORT_TRY(api.GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
    // For the shape 1, 3, 5 the count is 15 and the row starts at 10, which is the five scores of
    // the last of three positions.
    return Logits{data + (count - v), v};
}

// The tensor uses the vector's memory without copying it. The vector must therefore neither be
// destroyed nor reallocate while the tensor is in use.
Result<ValuePtr> int64_tensor(const OrtMemoryInfo* memory, std::vector<std::int64_t>& values, std::array<std::int64_t, 2>& shape) {
    OrtValue* value = nullptr;
    ORT_TRY(ort_api().CreateTensorWithDataAsOrtValue(memory, values.data(), values.size() * sizeof(std::int64_t),
                                                     shape.data(), shape.size(),
                                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    return ValuePtr(value);
}

Result<std::string> translate_piece(const Translator& translator, const OrtMemoryInfo* memory, std::string_view piece) {
    auto encoded = translator.tokenizer.encode(piece, true);
    if (!encoded) return Error{encoded.error()};
    const std::size_t n = encoded.value().size();

    // The tensors borrow these buffers, which outlive every run of the piece.
    std::vector<std::int64_t> ids(encoded.value().begin(), encoded.value().end());
    // A single unpadded sequence, so every position counts. The decoder gets this same mask for
    // the encoder's states.
    std::vector<std::int64_t> mask(n, 1);
    std::array<std::int64_t, 2> source_shape{1, static_cast<std::int64_t>(n)};
    auto ids_tensor = int64_tensor(memory, ids, source_shape);
    if (!ids_tensor) return Error{ids_tensor.error()};
    auto mask_tensor = int64_tensor(memory, mask, source_shape);
    if (!mask_tensor) return Error{mask_tensor.error()};

    const char* encoder_names[] = {"input_ids", "attention_mask"};
    const OrtValue* encoder_inputs[] = {ids_tensor.value().get(), mask_tensor.value().get()};
    auto hidden = run_first_output(translator.encoder.get(), "encoder", encoder_names, encoder_inputs);
    if (!hidden) return Error{hidden.error()};

    const std::size_t limit = decode_limit(n);
    std::vector<std::int64_t> tokens{DECODER_START_ID};
    // Room for the start token and up to limit generated ones.
    tokens.reserve(limit + 1);
    const char* decoder_names[] = {"input_ids", "encoder_attention_mask", "encoder_hidden_states"};
    // The start token is not counted against the limit.
    while (tokens.size() - 1 < limit) {
        // A fresh tensor over the whole list; it is released before the list grows.
        std::array<std::int64_t, 2> step_shape{1, static_cast<std::int64_t>(tokens.size())};
        auto step_tensor = int64_tensor(memory, tokens, step_shape);
        if (!step_tensor) return Error{step_tensor.error()};
        const OrtValue* decoder_inputs[] = {step_tensor.value().get(), mask_tensor.value().get(), hidden.value().get()};
        auto output = run_first_output(translator.decoder.get(), "decoder", decoder_names, decoder_inputs);
        if (!output) return Error{output.error()};
        auto row = logits_row(output.value().get());
        if (!row) return Error{row.error()};
        const std::size_t chosen = choose_token({row.value().data, row.value().size});
        // The end token is not appended, so it never reaches decode.
        if (static_cast<std::int64_t>(chosen) == DECODER_END_ID) break;
        // The row points into this output, so it may be released only now that the choice is held
        // as an index.
        output.value().reset();
        step_tensor.value().reset();
        tokens.push_back(static_cast<std::int64_t>(chosen));
    }

    // Drops the start token. The decoder's row may be wider than the vocabulary, so an index
    // chosen from it is checked before decoding.
    auto generated = translator.tokenizer.checked_ids(std::span(tokens).subspan(1));
    if (!generated) return Error{generated.error()};
    auto decoded = translator.tokenizer.decode(generated.value(), true);
    if (!decoded) return Error{decoded.error()};
    // The trimmed view refers to the decoded text, which ends with this function, hence the copy.
    return std::string(trim_white_space(decoded.value()));
}

}  // namespace

// The pieces are views into text, which must outlive them. A mark stays with the piece it ends and
// blank pieces are dropped: "Hi. Go!" gives "Hi." and "Go!".
std::vector<std::string_view> split_sentences(std::string_view text) {
    std::vector<std::string_view> pieces;
    const auto keep = [&](std::string_view raw) {
        if (auto trimmed = trim_white_space(raw); !trimmed.empty()) pieces.push_back(trimmed);
    };
    std::size_t begin = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = next_code_point(text, at);
        at += c.length;
        if (is_sentence_mark(c.value)) {
            keep(text.substr(begin, at - begin));
            begin = at;
        }
    }
    // Text after the last mark forms a piece of its own; when the text ends in a mark this is
    // empty and is dropped.
    keep(text.substr(begin));
    return pieces;
}

// Needs a non-empty row. The last entry is never considered, and of equal scores the later index
// wins: 1, 3, 3, 9 gives index 2.
std::size_t choose_token(std::span<const float> row) {
    std::size_t best = 0;
    std::int32_t best_key = total_order_key(row[0]);
    for (std::size_t i = 1; i + 1 < row.size(); ++i) {
        const std::int32_t key = total_order_key(row[i]);
        if (key >= best_key) {
            best = i;
            best_key = key;
        }
    }
    return best;
}

Result<std::string> translate_text(const Translator& translator, std::string_view text) {
    const auto pieces = split_sentences(text);
    // Empty or blank text returns before any runtime call.
    if (pieces.empty()) return std::string();
    OrtMemoryInfo* raw_memory = nullptr;
    if (auto error = take_message(ort_api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
        !error.empty()) {
        return Error{error};
    }
    // One description of CPU memory serves the tensors of all pieces.
    MemoryInfoPtr memory(raw_memory);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto result = translate_piece(translator, memory.get(), pieces[i]);
        // One failing piece fails the whole text; the translations before it are dropped.
        if (!result) return Error{result.error()};
        if (i) joined += ' ';
        joined += result.value();
    }
    return joined;
}

}  // namespace sonaline::translate
