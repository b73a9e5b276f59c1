// Device enumeration and the input device list on the scripted system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "audio_devices.h"
#include "capture.h"
#include "scripted_fixture.h"

using namespace capture;
using Direction = AudioDevices::Direction;

namespace {

// Parses the list as a caller would receive it. The text is released with std::free, so it is held
// by a pointer with that deleter. EXPECT is used because ASSERT cannot return from a function with
// a result; on null the caller gets a null JSON value.
nlohmann::json inputs_json() {
    std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
    EXPECT_NE(text, nullptr);
    return text ? nlohmann::json::parse(text.get()) : nlohmann::json();
}

class Devices : public ScriptedTest {};

TEST(DevicesEmpty, NoDevicesOrAnUnreadableListGiveNothing) {
    auto log = LogRecorder::install();
    // The second round has a usable microphone but fails the reading of the device list, so the
    // empty results there come from the failure and not from a lack of devices.
    for (bool unreadable : {false, true}) {
        auto system = std::make_shared<ScriptedSystem>();
        if (unreadable) {
            system->add_device({5, "mic", "Mic", 1, 1, 0, 0});
            system->fail("devices", 1);
        }
        // list_inputs takes no system and uses the one installed here, while the AudioDevices
        // calls are handed theirs.
        set_audio_system(system);
        EXPECT_TRUE(AudioDevices::devices(*system, Direction::input).empty());
        EXPECT_TRUE(AudioDevices::devices(*system, Direction::output).empty());
        EXPECT_FALSE(AudioDevices::builtInOutputDeviceID(*system));
        EXPECT_FALSE(AudioDevices::find(*system, "mic", Direction::input));
        std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
        ASSERT_NE(text, nullptr);
        // An empty list is still valid JSON text, which keeps it apart from the null of a failed
        // writer.
        EXPECT_STREQ(text.get(), "[]");
    }
    // Both settings outlive the test, so they are put back for the tests that follow.
    set_audio_system(nullptr);
    set_log_sink(nullptr);
}

TEST_F(Devices, EachDeviceIsOfferedOrSkippedByItsProperties) {
    struct Case {
        const char* what;
        ScriptedDevice device;
        bool in_input;
        bool in_output;
        const char* name;
    };
    // The fields after the name are the input streams, output streams, transport and hidden flag.
    // Only a hidden value of exactly 1 hides a device, and only as an input. An unreadable
    // property drops the device just when it is the uid; a missing name becomes "Unnamed", and a
    // missing transport or hidden flag counts as nothing special.
    const Case cases[] = {
        {"both directions", {30, "duo", "Duo", 2, 2, 0, 0}, true, true, "Duo"},
        {"hidden input stays an output", {31, "hid", "Hidden", 1, 1, 0, 1}, false, true, "Hidden"},
        {"hidden value other than 1 is kept", {32, "hid2", "Hidden2", 1, 0, 0, 2}, true, false, "Hidden2"},
        {"aggregate is never offered", {33, "agg", "Agg", 1, 1, TRANSPORT_AGGREGATE, 0}, false, false, ""},
        {"unreadable name", {34, "noname", std::nullopt, 1, 1, 0, 0}, true, true, "Unnamed"},
        {"unreadable uid", {35, std::nullopt, "NoUid", 1, 1, 0, 0}, false, false, ""},
        {"unreadable transport keeps it", {36, "notran", "NoTran", 1, 1, std::nullopt, 0}, true, true, "NoTran"},
        {"unreadable hidden flag keeps it", {37, "nohid", "NoHid", 1, 0, 0, std::nullopt}, true, false, "NoHid"},
        {"no streams", {38, "none", "None", 0, 0, 0, 0}, false, false, ""},
    };
    for (const auto& c : cases) system->add_device(c.device);
    const auto inputs = AudioDevices::devices(*system, Direction::input);
    const auto outputs = AudioDevices::devices(*system, Direction::output);
    // Searches by object id, as the uid may be unreadable; null means the device was not offered
    // in that direction.
    auto listed = [](const std::vector<AudioDevice>& list, ObjectID id) -> const AudioDevice* {
        for (const auto& d : list)
            if (d.objectID == id) return &d;
        return nullptr;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AudioDevice* in = listed(inputs, c.device.id);
        const AudioDevice* out = listed(outputs, c.device.id);
        EXPECT_EQ(in != nullptr, c.in_input);
        EXPECT_EQ(out != nullptr, c.in_output);
        for (const AudioDevice* d : {in, out})
            if (d) {
                // Reading the uid needs no check of its own: the one case without a uid expects to
                // be in neither list.
                EXPECT_EQ(*d, (AudioDevice{*c.device.uid, c.name, c.device.id}));
            }
    }
    // The list keeps the system's device order.
    std::vector<ObjectID> order;
    for (const auto& d : inputs) order.push_back(d.objectID);
    // The fixture's two inputs come first, then the added ones in the order they were added.
    // Missing are 31 (hidden), 33 (aggregate), 35 (no uid) and 38 (no streams).
    EXPECT_EQ(order, (std::vector<ObjectID>{ids::usb_mic, ids::headset, 30, 32, 34, 36, 37}));
}

// Without a stream count a device's direction is unknown, so it is offered in none, and the search
// for the built-in output finds nothing either.
TEST_F(Devices, AFailedStreamReadSkipsEveryDevice) {
    system->fail("streams", 7);
    EXPECT_TRUE(AudioDevices::devices(*system, Direction::input).empty());
    EXPECT_FALSE(AudioDevices::builtInOutputDeviceID(*system));
}

TEST_F(Devices, FindMatchesTheExactUidInTheDirection) {
    system->add_device({40, "Hidden-In", "H", 1, 0, 0, 1});
    struct Case {
        const char* uid;
        Direction direction;
        std::optional<ObjectID> found;
    };
    // A uid must match whole and in the same case, so "usb" and "USBMIC" find nothing. It must
    // also be offered in the direction asked for: "spk" is found only as an output, and the hidden
    // input not at all.
    const Case cases[] = {
        {"usbmic", Direction::input, ids::usb_mic},   {"headset", Direction::output, ids::headset},
        {"spk", Direction::input, std::nullopt},      {"spk", Direction::output, ids::speakers},
        {"usb", Direction::input, std::nullopt},      {"USBMIC", Direction::input, std::nullopt},
        {"Hidden-In", Direction::input, std::nullopt}, {"", Direction::input, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(AudioDevices::find(*system, c.uid, c.direction), c.found);
    }
}

// The default is not filtered through the offered devices: an aggregate is reported although the
// device lists leave it out. An unreadable default gives no value, not some other device.
TEST_F(Devices, TheDefaultsAreReadAsTheSystemGivesThem) {
    system->add_device({41, "agg", "Agg", 1, 1, TRANSPORT_AGGREGATE, 0});
    system->set_default_input(41);  // not offered, still the default
    EXPECT_EQ(AudioDevices::defaultDeviceID(*system, Direction::input), ObjectID{41});
    EXPECT_EQ(AudioDevices::defaultDeviceID(*system, Direction::output), ids::speakers);
    system->set_default_input(std::nullopt);
    EXPECT_FALSE(AudioDevices::defaultDeviceID(*system, Direction::input));
}

TEST(DevicesBuiltIn, TheFirstBuiltInOutputCountsEvenWhenHidden) {
    ScriptedSystem system;
    system.add_device({1, "in", "In", 1, 0, TRANSPORT_BUILT_IN, 0});        // no output streams
    system.add_device({2, "bt", "BT", 0, 1, TRANSPORT_BLUETOOTH, 0});
    system.add_device({3, std::nullopt, "hidden", 0, 1, TRANSPORT_BUILT_IN, 1});  // no uid, hidden
    system.add_device({4, "spk", "Spk", 0, 1, TRANSPORT_BUILT_IN, 0});
    // Device 1 is built in but has no output, and 2 has an output but is Bluetooth. Device 3 is
    // the first to meet both conditions, so it wins over the visible 4; being hidden or lacking a
    // uid does not count here.
    EXPECT_EQ(AudioDevices::builtInOutputDeviceID(system), ObjectID{3});
}

TEST(DevicesTransport, OnlyBluetoothCodesAreBluetooth) {
    for (auto [code, bluetooth] : {std::pair{TRANSPORT_BLUETOOTH, true}, {TRANSPORT_BLUETOOTH_LE, true}, {0u, false},
                                   {TRANSPORT_BUILT_IN, false}, {TRANSPORT_AGGREGATE, false}, {TRANSPORT_USB, false}})
        EXPECT_EQ(AudioDevices::isBluetooth(code), bluetooth) << code;
    ScriptedSystem system;
    system.add_device({1, "x", "X", 0, 1, std::nullopt, 0});
    // An unreadable transport and an unknown device both read as 0, which the table above shows is
    // not Bluetooth.
    EXPECT_EQ(AudioDevices::transportType(system, 1), 0u);
    EXPECT_EQ(AudioDevices::transportType(system, 99), 0u);
}

TEST_F(Devices, TheInputListMarksTheDefaultInputPrimary) {
    // The fixture's default input is its USB microphone, so that entry alone is primary.
    auto list = inputs_json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (nlohmann::json{{"uid", "usbmic"}, {"name", "USB Mic"}, {"primary", true}}));
    EXPECT_EQ(list[1], (nlohmann::json{{"uid", "headset"}, {"name", "Headset"}, {"primary", false}}));

    struct Case {
        const char* what;
        std::optional<ObjectID> default_input;
    };
    system->add_device({42, "hidden", "Hidden", 1, 0, 0, 1});
    // In each of these cases the default is unknown or is no listed input. No entry may then be
    // marked, so code using the list has to cope with one that has no primary.
    for (const Case& c : {Case{"unreadable default", std::nullopt}, Case{"default is hidden", 42},
                          Case{"default is an output", ids::speakers}}) {
        SCOPED_TRACE(c.what);
        system->set_default_input(c.default_input);
        for (const auto& entry : inputs_json()) EXPECT_FALSE(entry["primary"].get<bool>());
    }
}

TEST_F(Devices, TheInputListIsCompactJsonWithEscapedText) {
    system->add_device({43, "a\"b\\c/é", "Mic \"Pro\"\n", 1, 0, 0, 0});
    std::unique_ptr<char, decltype(&std::free)> text(list_inputs(), &std::free);
    ASSERT_NE(text, nullptr);
    const std::string s = text.get();
    // None of the names or uids here contains a colon or comma followed by a space, so finding
    // either would mean white space between the JSON tokens.
    EXPECT_EQ(s.find(": "), std::string::npos);
    EXPECT_EQ(s.find(", "), std::string::npos);
    const auto list = nlohmann::json::parse(s);
    // Index 2 is the added device, after the fixture's two inputs. Comparing the parsed values
    // shows that the quote, backslash and newline survive the escaping.
    EXPECT_EQ(list[2]["uid"], "a\"b\\c/é");
    EXPECT_EQ(list[2]["name"], "Mic \"Pro\"\n");
}

// One bad name costs the whole list: the result is null, not a list without that device, so a
// caller has to check for null before reading the text.
TEST_F(Devices, ANameThatIsNotUtf8MakesTheWriterFailWithNull) {
    system->add_device({44, "bad", std::string("\xff\xfe"), 1, 0, 0, 0});
    char* text = list_inputs();
    EXPECT_EQ(text, nullptr);
    // Does nothing for the expected null, and releases the text should the expectation above fail.
    std::free(text);
}

}  // namespace

// A system whose every property read would list the whole server: each
// query must make its reads through one enumeration, not one read apiece.
class EnumeratedSystem : public ScriptedSystem {
public:
    struct Counts {
        int enumerations = 0;
        int through_reader = 0;
        int direct = 0;
    };
    std::unique_ptr<PropertyReader> enumeration() override {
        ++counts.enumerations;
        return std::make_unique<Reader>(*this);
    }
    Status read_ids(ObjectID o, Property p, std::vector<ObjectID>& out) override {
        ++counts.direct;
        return ScriptedSystem::read_ids(o, p, out);
    }
    Status read_u32(ObjectID o, Property p, std::uint32_t& out, std::uint32_t q) override {
        ++counts.direct;
        return ScriptedSystem::read_u32(o, p, out, q);
    }
    Status read_string(ObjectID o, Property p, std::optional<std::string>& out) override {
        ++counts.direct;
        return ScriptedSystem::read_string(o, p, out);
    }
    Counts counts;

private:
    struct Reader : PropertyReader {
        explicit Reader(EnumeratedSystem& s) : system(s) {}
        Status read_ids(ObjectID o, Property p, std::vector<ObjectID>& out) override {
            ++system.counts.through_reader;
            return system.ScriptedSystem::read_ids(o, p, out);
        }
        Status read_u32(ObjectID o, Property p, std::uint32_t& out, std::uint32_t q) override {
            ++system.counts.through_reader;
            return system.ScriptedSystem::read_u32(o, p, out, q);
        }
        Status read_string(ObjectID o, Property p, std::optional<std::string>& out) override {
            ++system.counts.through_reader;
            return system.ScriptedSystem::read_string(o, p, out);
        }
        EnumeratedSystem& system;
    };
};

TEST(DevicesEnumeration, EachQueryReadsThroughOneEnumeration) {
    auto system = std::make_shared<EnumeratedSystem>();
    for (ObjectID id = 20; id < 60; ++id)
        system->add_device({id, "dev" + std::to_string(id), "Device", id % 2, 1 - id % 2, TRANSPORT_USB, 0});
    system->add_device({60, "spk", "Speakers", 0, 1, TRANSPORT_BUILT_IN, 0});
    system->set_default_input(21);
    set_audio_system(system);
    struct Case {
        const char* what;
        std::function<void()> query;
    };
    const Case cases[] = {
        {"devices", [&] { EXPECT_EQ(AudioDevices::devices(*system, Direction::input).size(), 20u); }},
        {"find", [&] { EXPECT_EQ(AudioDevices::find(*system, "dev59", Direction::input), 59u); }},
        {"built-in output", [&] { EXPECT_EQ(AudioDevices::builtInOutputDeviceID(*system), 60u); }},
        {"list_inputs", [&] { EXPECT_EQ(inputs_json().size(), 20u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        system->counts = {};
        c.query();
        EXPECT_EQ(system->counts.enumerations, 1);
        EXPECT_EQ(system->counts.direct, 0);
        EXPECT_GT(system->counts.through_reader, 40);
    }
    set_audio_system(nullptr);
}
