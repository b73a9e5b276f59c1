// Stateless questions about the audio devices: every call reads the audio
// system afresh, once (one enumeration per call; the reader overloads let a
// caller put several questions into one enumeration). Failures show only as an empty list, none, 0, a skipped
// device or the name "Unnamed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_system.h"

namespace capture {

struct AudioDevice {
    std::string uid;
    std::string name;
    ObjectID objectID = 0;
    bool operator==(const AudioDevice&) const = default;
};

namespace AudioDevices {

enum class Direction { input, output };

std::vector<ObjectID> allDeviceIDs(AudioSystem& system);
std::vector<AudioDevice> devices(AudioSystem& system, Direction direction);
std::vector<AudioDevice> devices(PropertyReader& reader, Direction direction);
std::optional<ObjectID> defaultDeviceID(AudioSystem& system, Direction direction);
std::optional<ObjectID> defaultDeviceID(PropertyReader& reader, Direction direction);
std::optional<ObjectID> find(AudioSystem& system, const std::string& uid, Direction direction);
std::optional<ObjectID> builtInOutputDeviceID(AudioSystem& system);
std::uint32_t transportType(AudioSystem& system, ObjectID device);
bool isBluetooth(std::uint32_t transport);

}  // namespace AudioDevices
}  // namespace capture
