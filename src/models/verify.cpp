/*
 * Checks model files against an expected length and SHA-256 digest. Each file is opened once and
 * the later steps work on that descriptor, so the type, the length and the hashed bytes belong to
 * the same file even if its path is replaced meanwhile. The cheap checks come first; then the
 * content is hashed chunk by chunk and compared as hex text.
 */
#include "models/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace sonaline::models {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        // A failed open leaves a negative value here, and there is nothing to close then.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void hex_encode(std::span<const unsigned char> bytes, std::string& out) {
    constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0xa3 gives 'a' (10), then '3'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
}

bool verify_model_file(const std::filesystem::path& file, std::uint64_t size, std::string_view sha256) {
    // Opening a FIFO blocks until a writer comes, and reading a device may
    // never end: only a regular file can be a model file.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return false;

    struct stat meta {};
    if (::fstat(fd.get(), &meta) != 0) return false;
    if (!S_ISREG(meta.st_mode)) return false;
    // A wrong length costs no hashing.
    if (meta.st_size < 0 || static_cast<std::uint64_t>(meta.st_size) != size) return false;

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;

    // One chunk is reused for the whole file, so memory use does not grow with the model.
    std::vector<unsigned char> buffer(HASH_CHUNK_SIZE);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return false;  // any read error, an interrupted read included
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) return false;
    std::string text;
    // SHA-256 fills 32 bytes of the array, which makes 64 digits; an expected text of another
    // length cannot match.
    hex_encode(std::span(digest, digest_len), text);
    return text == sha256;
}

bool verify_model_files(const std::filesystem::path& dir, std::span<const ModelFile> files) {
    for (const auto& f : files)
        if (!verify_model_file(dir / local_name(f), f.size, f.sha256)) return false;
    // An empty list also ends here and passes.
    return true;
}

bool verify_model_files(const std::filesystem::path& dir) { return verify_model_files(dir, MODEL_FILES); }

}  // namespace sonaline::models
