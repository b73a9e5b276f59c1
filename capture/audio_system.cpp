#include "audio_system.h"

#include <mutex>
#include <random>

#include "converter.h"
#include "log.h"
#include "pulse/pulse_system.h"

namespace capture {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<AudioSystem> system;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

std::shared_ptr<AudioSystem> audio_system() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.system) s.system = std::make_shared<PulseSystem>();
    return s.system;
}

// Callers that already hold the old backend keep it alive; setting null makes the next
// audio_system() call build a new PulseSystem.
void set_audio_system(std::shared_ptr<AudioSystem> system) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.system = std::move(system);
}

namespace {

class PassThroughReader : public PropertyReader {
public:
    explicit PassThroughReader(AudioSystem& system) : system_(system) {}
    Status read_ids(ObjectID object, Property property, std::vector<ObjectID>& out) override {
        return system_.read_ids(object, property, out);
    }
    Status read_u32(ObjectID object, Property property, std::uint32_t& out, std::uint32_t qualifier) override {
        return system_.read_u32(object, property, out, qualifier);
    }
    Status read_string(ObjectID object, Property property, std::optional<std::string>& out) override {
        return system_.read_string(object, property, out);
    }

private:
    AudioSystem& system_;
};

}  // namespace

std::unique_ptr<PropertyReader> AudioSystem::enumeration() { return std::make_unique<PassThroughReader>(*this); }

std::unique_ptr<Converter> AudioSystem::make_converter(const StreamFormat& from, const StreamFormat& to) {
    return make_soxr_converter(from, to);
}

std::string describe(const StreamFormat& format) {
    // Qualified because the parameter hides the function of the same name.
    return capture::format("<%u ch, %.0f Hz, Float32, interleaved>", format.channels, format.sample_rate);
}

std::string new_uuid() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The masks set the version digit to 4 and the top two bits of lo to 10, so the fourth group
    // starts with 8, 9, A or B.
    const std::uint64_t hi = (random() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    const std::uint64_t lo = (random() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return format("%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32), unsigned((hi >> 16) & 0xFFFF),
                  unsigned(hi & 0xFFFF), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
}

}  // namespace capture
