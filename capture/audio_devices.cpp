#include "audio_devices.h"

namespace capture::AudioDevices {
namespace {

Property streams_of(Direction direction) {
    return direction == Direction::input ? Property::streams_input : Property::streams_output;
}

bool has_streams(PropertyReader& reader, ObjectID id, Direction direction) {
    std::uint32_t count = 0;
    return reader.read_u32(id, streams_of(direction), count) == OK && count != 0;
}

std::optional<std::string> read_text(PropertyReader& reader, ObjectID id, Property property) {
    std::optional<std::string> text;
    if (reader.read_string(id, property, text) != OK) return std::nullopt;
    return text;
}

std::vector<ObjectID> all_ids(PropertyReader& reader) {
    std::vector<ObjectID> ids;
    if (reader.read_ids(SYSTEM_OBJECT, Property::devices, ids) != OK) return {};
    return ids;
}

}  // namespace

// Each query below is one enumeration: its reads go through one reader, so a
// backend lists its server once per query, not once per property.

std::vector<ObjectID> allDeviceIDs(AudioSystem& system) { return all_ids(*system.enumeration()); }

std::vector<AudioDevice> devices(PropertyReader& reader, Direction direction) {
    std::vector<AudioDevice> result;
    for (ObjectID id : all_ids(reader)) {
        if (!has_streams(reader, id, direction)) continue;
        auto uid = read_text(reader, id, Property::uid);
        if (!uid) continue;
        std::uint32_t transport = 0;
        if (reader.read_u32(id, Property::transport, transport) == OK && transport == TRANSPORT_AGGREGATE) continue;
        if (direction == Direction::input) {
            std::uint32_t hidden = 0;
            if (reader.read_u32(id, Property::hidden, hidden) == OK && hidden == 1) continue;
        }
        auto name = read_text(reader, id, Property::name);
        result.push_back(AudioDevice{*uid, name ? *name : "Unnamed", id});
    }
    return result;
}

std::vector<AudioDevice> devices(AudioSystem& system, Direction direction) {
    return devices(*system.enumeration(), direction);
}

std::optional<ObjectID> defaultDeviceID(PropertyReader& reader, Direction direction) {
    std::uint32_t id = 0;
    const Property property = direction == Direction::input ? Property::default_input : Property::default_system_output;
    if (reader.read_u32(SYSTEM_OBJECT, property, id) != OK) return std::nullopt;
    return id;
}

std::optional<ObjectID> defaultDeviceID(AudioSystem& system, Direction direction) {
    return defaultDeviceID(*system.enumeration(), direction);
}

// Goes through devices(), so an aggregate or a hidden input is not found even when its uid
// matches.
std::optional<ObjectID> find(AudioSystem& system, const std::string& uid, Direction direction) {
    for (const auto& device : devices(system, direction))
        if (device.uid == uid) return device.objectID;
    return std::nullopt;
}

std::optional<ObjectID> builtInOutputDeviceID(AudioSystem& system) {
    auto reader = system.enumeration();
    for (ObjectID id : all_ids(*reader)) {
        if (!has_streams(*reader, id, Direction::output)) continue;
        std::uint32_t transport = 0;
        if (reader->read_u32(id, Property::transport, transport) == OK && transport == TRANSPORT_BUILT_IN) return id;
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
