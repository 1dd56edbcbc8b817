/*
 * Checks the room list: that the built-in default has enough voice rooms and exactly one text
 * room, that load_rooms reads a file holding either a bare array or an object with a "rooms"
 * array, and that malformed files are refused with a specific message. Each case writes its text
 * to a new temporary file with write_temp and removes the file right after load_rooms returns,
 * before checking the result, so no file is left behind even when an assertion fails.
 */
#include "zarvi/devserver/rooms.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace zarvi::devserver {
namespace {

// mkstemp creates a file under a new unique name; a failed descriptor is recorded as a test
// failure but does not stop the helper, and the filled-in path is returned.
std::string write_temp(const std::string& text) {
    char path[] = "/tmp/zarvi-rooms-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    return path;
}

TEST(Rooms, DefaultListHasVoiceRoomsAndOneTextRoom) {
    const auto rooms = default_rooms();
    // Requires at least two voice rooms and exactly one room without voice.
    EXPECT_GE(std::count_if(rooms.begin(), rooms.end(), [](const Room& r) { return r.voice_enabled; }), 2);
    EXPECT_EQ(std::count_if(rooms.begin(), rooms.end(), [](const Room& r) { return !r.voice_enabled; }), 1);
}

TEST(Rooms, LoadsArrayOrObjectForm) {
    for (const char* text :
         {R"([{"id": 7, "name": "Seven", "voice_enabled": true}, {"id": 0, "name": "Text"}])",
          R"({"rooms": [{"id": 7, "name": "Seven", "voice_enabled": true}, {"id": 0, "name": "Text"}]})"}) {
        const auto path = write_temp(text);
        const auto rooms = load_rooms(path);
        std::remove(path.c_str());
        ASSERT_TRUE(rooms) << rooms.error().to_string();
        ASSERT_EQ(rooms->size(), 2u);
        EXPECT_EQ((*rooms)[0].id, 7u);
        EXPECT_EQ((*rooms)[0].name, "Seven");
        EXPECT_TRUE((*rooms)[0].voice_enabled);
        // Id 0 is accepted, and a room without voice_enabled loads with it set to false.
        EXPECT_EQ((*rooms)[1].id, 0u);
        EXPECT_FALSE((*rooms)[1].voice_enabled);
    }
}

// Only the end of each message is compared; a negative id and a fractional id both count as not
// being an unsigned integer, and a second room with the same id is refused.
TEST(Rooms, RefusesMalformedLists) {
    const struct {
        const char* text;
        const char* error_end;
    } cases[] = {
        {"not json", "is not JSON"},
        {R"({"rooms": 3})", "is not an array of rooms"},
        {R"([3])", "is not an object"},
        {R"([{"id": -1, "name": "A"}])", "has no unsigned integer id"},
        {R"([{"id": 1.0, "name": "A"}])", "has no unsigned integer id"},
        {R"([{"id": 1}])", "has no name"},
        {R"([{"id": 1, "name": "A", "voice_enabled": "yes"}])", "has a voice_enabled that is not a boolean"},
        {R"([{"id": 1, "name": "A"}, {"id": 1, "name": "B"}])", "repeats the id 1"},
    };
    for (const auto& c : cases) {
        const auto path = write_temp(c.text);
        const auto rooms = load_rooms(path);
        std::remove(path.c_str());
        ASSERT_FALSE(rooms) << c.text;
        EXPECT_TRUE(rooms.error().to_string().ends_with(c.error_end)) << rooms.error().to_string();
    }
    // An unreadable path fails as well, but its message is not checked.
    EXPECT_FALSE(load_rooms("/nonexistent/rooms.json"));
}

}  // namespace
}  // namespace zarvi::devserver
