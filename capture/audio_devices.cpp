/*
 * Reads device properties through the AudioSystem it is given and turns status codes into empty or
 * optional results. devices() is the filtered view: it walks allDeviceIDs, keeps those with
 * streams in the asked direction and drops more by uid, transport and, for inputs, the hidden
 * flag. find() searches that view, while the built-in lookup walks the raw ids.
 */
#include "audio_devices.h"

namespace capture::AudioDevices {
namespace {

Property streams_of(Direction direction) {
    return direction == Direction::input ? Property::streams_input : Property::streams_output;
}

bool has_streams(AudioSystem& system, ObjectID id, Direction direction) {
    std::uint32_t count = 0;
    return system.read_u32(id, streams_of(direction), count) == OK && count != 0;
}

// Nullopt stands for a failed read as well as for a successful one that gave no string.
std::optional<std::string> read_text(AudioSystem& system, ObjectID id, Property property) {
    std::optional<std::string> text;
    if (system.read_string(id, property, text) != OK) return std::nullopt;
    return text;
}

}  // namespace

std::vector<ObjectID> allDeviceIDs(AudioSystem& system) {
    std::vector<ObjectID> ids;
    if (system.read_ids(SYSTEM_OBJECT, Property::devices, ids) != OK) return {};
    return ids;
}

std::vector<AudioDevice> devices(AudioSystem& system, Direction direction) {
    std::vector<AudioDevice> result;
    for (ObjectID id : allDeviceIDs(system)) {
        if (!has_streams(system, id, direction)) continue;
        auto uid = read_text(system, id, Property::uid);
        if (!uid) continue;
        std::uint32_t transport = 0;
        // Only a transport that reads as aggregate drops the device; if the read fails, the device
        // stays listed.
        if (system.read_u32(id, Property::transport, transport) == OK && transport == TRANSPORT_AGGREGATE) continue;
        if (direction == Direction::input) {
            std::uint32_t hidden = 0;
            if (system.read_u32(id, Property::hidden, hidden) == OK && hidden == 1) continue;
        }
        auto name = read_text(system, id, Property::name);
        result.push_back(AudioDevice{*uid, name ? *name : "Unnamed", id});
    }
    return result;
}

std::optional<ObjectID> defaultDeviceID(AudioSystem& system, Direction direction) {
    std::uint32_t id = 0;
    const Property property = direction == Direction::input ? Property::default_input : Property::default_system_output;
    if (system.read_u32(SYSTEM_OBJECT, property, id) != OK) return std::nullopt;
    // An OK read is passed on as it is, so the id can be 0.
    return id;
}

// Goes through devices(), so an aggregate or a hidden input is not found even when its uid
// matches.
std::optional<ObjectID> find(AudioSystem& system, const std::string& uid, Direction direction) {
    for (const auto& device : devices(system, direction))
        if (device.uid == uid) return device.objectID;
    return std::nullopt;
}

// Returns the first match in the system's order, without asking for a uid as devices() does.
std::optional<ObjectID> builtInOutputDeviceID(AudioSystem& system) {
    for (ObjectID id : allDeviceIDs(system)) {
        if (!has_streams(system, id, Direction::output)) continue;
        std::uint32_t transport = 0;
        if (system.read_u32(id, Property::transport, transport) == OK && transport == TRANSPORT_BUILT_IN) return id;
    }
    return std::nullopt;
}

std::uint32_t transportType(AudioSystem& system, ObjectID device) {
    std::uint32_t transport = 0;
    if (system.read_u32(device, Property::transport, transport) != OK) return 0;
    return transport;
}

bool isBluetooth(std::uint32_t transport) {
    return transport == TRANSPORT_BLUETOOTH || transport == TRANSPORT_BLUETOOTH_LE;
}

}  // namespace capture::AudioDevices
