// The product as users get it: the window with the built page and the real
// back end under Xvfb, a local voice server and a private sound server. The
// test acts as a person would, with real pointer and key events, and reads
// what the page shows through the test program's probe. A second member,
// the headless back end, talks into the room. Screenshots of each stage land
// in the build's artifacts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <thread>

#include "pulse_support.hpp"
#include "screen_pixels.hpp"
#include "support/headless_client.hpp"
#include "window_driver.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace zarvi::app {
namespace {

using devserver::testing::TestServer;
using shell::test::Environment;
using shell::test::Host;
using shell::test::Json;
using shell::test::TempDir;
using testing::HeadlessClient;
using testing::Rgb;
using Answer = HeadlessClient::Answer;
namespace pulse = voice::pulse;
using namespace std::chrono_literals;

// A silent microphone for the window's user, so that the only voice in the
// room is the other member's.
constexpr const char* kLoadQuietSource =
    "pactl load-module module-null-sink sink_name=quiet rate=48000 norewinds=1 "
    "sink_properties=device.description=quiet";
constexpr const char* kQuietInput = "Monitor of quiet";
constexpr const char* kSpeechIntoMic =
    "espeak-ng --stdout 'one two three four five, the quick brown fox jumps over the lazy dog' | "
    "paplay --device=micfeed";
constexpr auto kShown = 30s;
// An output whose name is longer than the audio panel is wide.
constexpr const char* kLoadLongNamedSink =
    "pactl load-module module-null-sink sink_name=long rate=48000 norewinds=1 "
    R"("sink_properties=\"device.description='Speakers of the docking station in the meeting room on the )"
    R"(second floor, analogue stereo'\"")";

// The window's size at start and the smallest it may be.
struct WindowSize {
    int width;
    int height;
};
constexpr WindowSize kStartSize{1100, 720};
constexpr WindowSize kSmallestSize{720, 480};
constexpr WindowSize kSizes[] = {kStartSize, kSmallestSize};
// The page's background and line colours.
constexpr const char* kRoomColour = "#1e2433";
constexpr const char* kLineColour = "#3a4560";
constexpr const char* kRaisedColour = "#272e41";
// A focus moved for a keyboard user is drawn, so they see where it went.
constexpr std::string_view kFocusShown = "document.activeElement.matches(':focus-visible')";
// The window's user, with a name as long as the name field allows.
constexpr const char* kOwnName = "Annabel Featherstonehaugh-Smythe";
// The widths between the icons-only bar and the start size where a long own
// name once broke the bar's labels.
constexpr WindowSize kBarWidths[] = {{761, 720}, {840, 720}};
// A pop-up drawn in the dark theme is at most this bright on average; the
// light theme draws them nearly white.
constexpr int kDarkPopUp = 110;
constexpr auto kPopUpShown = 5s;
// The hint under an empty required field: shown after this, and at least
// this large (a line of text in a bubble).
constexpr auto kHintShown = 1s;
constexpr std::size_t kLeastHintPixels = 1000;
// How long a context menu that should not come is given to come anyway.
constexpr auto kNoPopUpWait = 1500ms;
// How far a drawn pixel may be from the colour asked for.
constexpr int kColourTolerance = 3;
// An arrow drawn in the text colour is at least this bright in its box.
constexpr int kArrowBrightness = 160;

// Small readers of the page, put before every query.
constexpr std::string_view kHelpers = R"js(
const center = (e) => {
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
};
const text_of = (e) => (e ? e.innerText.trim() : null);
const button = (label) => [...document.querySelectorAll('button')].find((b) => text_of(b) === label);
const room_button = (name) =>
  [...document.querySelectorAll('nav button.room')].find((b) => text_of(b.querySelector('.room-name')) === name);
const field = (label) =>
  [...document.querySelectorAll('label')].find((l) => l.innerText.startsWith(label))?.querySelector('input');
const person = (name) =>
  [...document.querySelectorAll('.stage li')].find((li) => text_of(li.querySelector('.person-name')) === name);
)js";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = pulse::unavailable_reason()) GTEST_SKIP() << *reason;
        ASSERT_TRUE(pulse::run(kLoadQuietSource));
        ASSERT_TRUE(pulse::run(kLoadLongNamedSink));
        std::filesystem::create_directories(home_.path() / "runtime");
        chmod((home_.path() / "runtime").c_str(), 0700);
        std::filesystem::create_directories(ZARVI_ARTIFACT_DIR);
    }

    Environment environment() const {
        const auto& root = home_.path();
        return {{"HOME", root.string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"NO_AT_BRIDGE", "1"},
                {"ZARVI_INPUT", kQuietInput},
                {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" ZARVI_UBSAN_SUPPRESSIONS}};
    }

    std::string errors() const { return read_text(home_.path() / "stderr.txt"); }

    void start() {
        host_ = std::make_unique<Host>(std::vector<std::string>{ZARVI_REAL_WINDOW_HOST}, environment(),
                                       home_.path() / "stderr.txt");
        const auto window = shell::test::find_window("Zarvi");
        ASSERT_TRUE(window) << errors();
        window_ = *window;
        // No window manager here: give the window the keyboard as one would.
        shell::test::run_command("xdotool windowfocus " + std::to_string(window_));
    }

    // The value of a JavaScript expression in the page (awaited), or null
    // when it threw or no answer came.
    Json page(std::string_view expression) {
        const std::string step = std::to_string(next_query_++);
        host_->send_line(Json{{"id", step}, {"script", std::string(kHelpers) + std::string(expression)}}.dump());
        const auto answer = host_->report(step, kShown);
        if (!answer) {
            ADD_FAILURE() << "no answer from the page to " << expression << "\n" << errors();
            return nullptr;
        }
        if (answer->contains("error")) {
            ADD_FAILURE() << "the page threw " << (*answer)["error"] << " for " << expression;
            return nullptr;
        }
        return answer->value("value", Json());
    }

    // Polls a JavaScript condition until the page shows it; a condition that
    // throws (an element not there yet) does not hold.
    bool shows(std::string_view condition, std::chrono::milliseconds limit = kShown) {
        const std::string guarded =
            "(() => { try { return " + std::string(condition) + "; } catch { return false; } })()";
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (page(guarded) == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return page(guarded) == true;
    }

    // Moves the pointer onto the element and clicks it.
    void click(std::string_view element) {
        const Json at = page("center(" + std::string(element) + ")");
        ASSERT_TRUE(at.is_object()) << "nothing to click: " << element;
        shell::test::run_command("xdotool mousemove --window " + std::to_string(window_) + " " +
                                 std::to_string(at["x"].get<int>()) + " " + std::to_string(at["y"].get<int>()) +
                                 " click 1");
    }

    // Presses a mouse button on the element without moving the pointer off
    // it afterwards.
    void press(std::string_view element, int button) {
        const Json at = page("center(" + std::string(element) + ")");
        ASSERT_TRUE(at.is_object()) << "nothing to press: " << element;
        shell::test::run_command("xdotool mousemove --window " + std::to_string(window_) + " " +
                                 std::to_string(at["x"].get<int>()) + " " + std::to_string(at["y"].get<int>()) +
                                 " click " + std::to_string(button));
    }

    // The pop-ups the window shows once one has come (or the time is up).
    std::vector<testing::ScreenBox> pop_ups_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto shown = testing::pop_ups(window_);
        while (shown.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            shown = testing::pop_ups(window_);
        }
        return shown;
    }

    bool pop_ups_gone() {
        const auto until = std::chrono::steady_clock::now() + kPopUpShown;
        while (!testing::pop_ups(window_).empty()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // A pop-up is open: it is drawn dark. Takes the screenshot `name`, with
    // the pointer left where it is (moving it could close the pop-up).
    void expect_dark_pop_up(const std::vector<testing::ScreenBox>& shown, const std::string& name) {
        // Drawn once the pop-up's first frame is on the screen.
        std::this_thread::sleep_for(300ms);
        const std::string path = std::string(ZARVI_ARTIFACT_DIR) + "/" + name;
        shell::test::run_command("import -window root " + path);
        std::string boxes;
        for (const auto& box : shown)
            boxes += " " + std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x) +
                     "+" + std::to_string(box.y);
        ASSERT_EQ(shown.size(), 1u) << path << ":" << boxes;
        const auto brightness = testing::mean_brightness(path, shown.front());
        ASSERT_TRUE(brightness) << path;
        EXPECT_LE(*brightness, kDarkPopUp) << "a light pop-up in " << path;
    }

    // Clicks a text field, selects what it holds and types over it.
    void type_into(std::string_view label, const std::string& text) {
        click("field('" + std::string(label) + "')");
        ASSERT_TRUE(shows("document.activeElement === field('" + std::string(label) + "')"));
        shell::test::run_command("xdotool key ctrl+a && xdotool type --delay 15 '" + text + "'");
        ASSERT_TRUE(shows("field('" + std::string(label) + "').value === " + Json(text).dump())) << label;
    }

    // A picture of the screen once the page has drawn what it shows, with
    // the pointer off the window so that no tooltip covers it.
    std::string screenshot(const std::string& name) {
        const std::string path = std::string(ZARVI_ARTIFACT_DIR) + "/" + name;
        shell::test::run_command("xdotool mousemove 1279 799");
        // Two frames, then the avatars' ring transition (0.12 s) has ended.
        page(
            "new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(drawn, 150, "
            "true))))");
        shell::test::run_command("import -window root " + path);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        return path;
    }

    // Resizes the window as a window manager would, once the page has the size.
    void resize(WindowSize size) {
        shell::test::run_command("xdotool windowsize " + std::to_string(window_) + " " + std::to_string(size.width) +
                                 " " + std::to_string(size.height));
        ASSERT_TRUE(shows("innerWidth === " + std::to_string(size.width) +
                          " && innerHeight === " + std::to_string(size.height)))
            << page("[innerWidth, innerHeight]");
    }

    // What the page's own look checks find wrong with one view, in this engine.
    Json look_failures(std::string_view view) {
        static const std::string checks = read_text(ZARVI_LOOK_FAILURES);
        return page("(0, eval)(" + Json(checks).dump() + ")(" + Json(view).dump() + ")");
    }

    // The look checks of these views at the start size and the smallest size;
    // the window ends at the start size.
    void check_look(std::initializer_list<std::string_view> views) {
        for (const WindowSize size : kSizes) {
            ASSERT_NO_FATAL_FAILURE(resize(size));
            for (const auto view : views)
                EXPECT_EQ(look_failures(view), Json::array()) << view << " at " << size.width << " x " << size.height;
        }
        ASSERT_NO_FATAL_FAILURE(resize(kStartSize));
    }

    // Where the open panel's selects and its fieldset's line are, in the
    // page; only the selects the panel shows without scrolling (at the
    // smallest size, not all).
    Json panel_places() {
        return page(
            "(() => { const p = document.querySelector('.panel').getBoundingClientRect(); "
            "const f = document.querySelector('.panel fieldset').getBoundingClientRect(); "
            "const l = document.querySelector('.panel legend').getBoundingClientRect(); "
            "return { selects: [...document.querySelectorAll('.panel select')]"
            ".map((s) => [s, s.getBoundingClientRect()])"
            ".filter(([, r]) => r.top >= p.top && r.bottom <= p.bottom)"
            ".map(([s, r]) => ({ label: s.labels[0].innerText, x: r.x, y: r.y, width: r.width, height: r.height })), "
            "line: { x: f.right - 8, y: l.y + l.height / 2 } }; })()");
    }

    // The open audio panel as this engine drew it: each select filled with
    // the page background and carrying its arrow, and the fieldset's line
    // showing to the right of its legend. Takes the screenshot `name`; the
    // places are read before and after it, and it is taken again when the
    // panel moved meanwhile (a device list that arrived), so that the
    // pixels read are those of the places read.
    void check_panel_pixels(const std::string& name) {
        constexpr int kTries = 3;
        Json places = panel_places();
        std::string path;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            path = screenshot(name);
            Json after = panel_places();
            const bool settled = after == places;
            places = std::move(after);
            if (settled) break;
        }
        const Json& selects = places["selects"];
        ASSERT_TRUE(selects.is_array() && !selects.empty()) << places;
        const auto origin = testing::window_origin(window_);
        const Rgb room = testing::rgb_of(kRoomColour);
        for (const auto& select : selects) {
            const int left = origin.x + int(select["x"].get<double>());
            const int top = origin.y + int(select["y"].get<double>());
            const int width = int(select["width"].get<double>());
            const int height = int(select["height"].get<double>());
            const std::string what = select["label"].get<std::string>() + " select in " + path + " at " +
                                     std::to_string(left) + "," + std::to_string(top);
            // The inner spacing left of the text.
            const auto inside = testing::pixels_of(path, left + 3, top + height / 2 - 2, 3, 4);
            ASSERT_FALSE(inside.empty()) << what;
            for (const Rgb pixel : inside)
                EXPECT_LE(testing::distance(pixel, room), kColourTolerance)
                    << what << ": drawn " << pixel.red << "," << pixel.green << "," << pixel.blue;
            // The arrow, in the right end's inner spacing.
            const auto arrow = testing::pixels_of(path, left + width - 28, top + 4, 24, height - 8);
            ASSERT_FALSE(arrow.empty()) << what;
            const auto brightest = std::ranges::max(arrow, {}, [](Rgb p) { return p.red + p.green + p.blue; });
            EXPECT_GE((brightest.red + brightest.green + brightest.blue) / 3, kArrowBrightness) << what << ": no arrow";
        }
        const Json& line = places["line"];
        ASSERT_TRUE(line.is_object()) << places;
        // The 1-pixel line lies on the legend's middle, give or take a pixel.
        const auto around = testing::pixels_of(path, origin.x + int(line["x"].get<double>()),
                                               origin.y + int(line["y"].get<double>()) - 2, 1, 5);
        ASSERT_FALSE(around.empty()) << path;
        const Rgb colour = testing::rgb_of(kLineColour);
        EXPECT_TRUE(std::ranges::any_of(
            around, [&](Rgb pixel) { return testing::distance(pixel, colour) <= kColourTolerance; }))
            << "no line on top of the voice processing fieldset in " << path << " at " << line;
    }

    // The open panel's bottom, from under its last part to its border, is
    // drawn in the panel's colour all across (clear of the round corners):
    // no strip of anything else.
    void check_panel_bottom(const std::string& path) {
        const Json band = page(
            "(() => { const p = document.querySelector('.panel'); const r = p.getBoundingClientRect(); "
            "const last = p.lastElementChild.getBoundingClientRect(); "
            "return { x: r.x + 14, y: last.bottom + 2, width: r.width - 28, height: r.bottom - last.bottom - 5 }; "
            "})()");
        ASSERT_TRUE(band.is_object()) << band;
        const auto origin = testing::window_origin(window_);
        const int left = origin.x + int(band["x"].get<double>());
        const int top = origin.y + int(band["y"].get<double>());
        const auto pixels =
            testing::pixels_of(path, left, top, int(band["width"].get<double>()), int(band["height"].get<double>()));
        ASSERT_FALSE(pixels.empty()) << path << " " << band;
        const Rgb raised = testing::rgb_of(kRaisedColour);
        const auto off = std::ranges::count_if(
            pixels, [&](Rgb pixel) { return testing::distance(pixel, raised) > kColourTolerance; });
        EXPECT_EQ(off, 0) << "the panel's bottom in " << path << " at " << left << "," << top << " is not "
                          << kRaisedColour << " throughout";
    }

    TempDir home_;
    std::unique_ptr<Host> host_;
    unsigned long window_ = 0;
    int next_query_ = 1;
};

TEST_F(RealWindow, APersonConnectsJoinsAVoiceRoomHearsAnotherMemberLeavesAndDisconnects) {
    TestServer server;
    ASSERT_NO_FATAL_FAILURE(start());

    ASSERT_TRUE(shows("!!button('Connect') && !!field('Server address')"))
        << "no connect form: the program embeds the page only once it is built (make ui)\n"
        << errors();
    // No browser menu: none over the page, and over a text field the
    // editing one, drawn dark like the page.
    ASSERT_NO_FATAL_FAILURE(press("document.querySelector('h1')", 3));
    EXPECT_EQ(pop_ups_within(kNoPopUpWait).size(), 0u) << "a context menu outside the fields";
    ASSERT_NO_FATAL_FAILURE(press("field('Server address')", 3));
    ASSERT_NO_FATAL_FAILURE(expect_dark_pop_up(pop_ups_within(kPopUpShown), "real-window-field-menu.png"));
    shell::test::run_command("xdotool key Escape");
    EXPECT_TRUE(pop_ups_gone()) << "the pop-up stayed open after Escape";

    ASSERT_NO_FATAL_FAILURE(type_into("Server address", server.address()));
    // The form's own hint for the empty name, drawn by GTK inside the
    // window: what appears is dark like the page.
    click("field('Your name')");
    ASSERT_TRUE(shows("document.activeElement === field('Your name')"));
    const std::string before = std::string(ZARVI_ARTIFACT_DIR) + "/real-window-before-hint.png";
    const std::string hint = std::string(ZARVI_ARTIFACT_DIR) + "/real-window-hint.png";
    screenshot("real-window-before-hint.png");
    shell::test::run_command("xdotool key Return");
    std::this_thread::sleep_for(kHintShown);
    shell::test::run_command("import -window root " + hint);
    const auto origin = testing::window_origin(window_);
    const auto hint_drawn =
        testing::change_between(before, hint, {origin.x, origin.y, kStartSize.width, kStartSize.height});
    ASSERT_TRUE(hint_drawn) << hint;
    EXPECT_GE(hint_drawn->pixels, kLeastHintPixels) << "no hint for the empty name in " << hint;
    EXPECT_LE(hint_drawn->brightness, kDarkPopUp) << "a light hint in " << hint;
    ASSERT_NO_FATAL_FAILURE(type_into("Your name", kOwnName));
    ASSERT_NO_FATAL_FAILURE(check_look({"connect"}));
    screenshot("real-window-connect.png");
    // Connect from the keyboard: the focus goes on to the first room.
    shell::test::run_command("xdotool key Return");

    // The rooms, in the server's order, the text room not joinable.
    ASSERT_TRUE(shows("!!document.querySelector('nav')")) << errors();
    EXPECT_TRUE(shows("document.activeElement === room_button('Lobby') && " + std::string(kFocusShown)))
        << page("document.activeElement.outerHTML");
    EXPECT_EQ(page("[...document.querySelectorAll('nav .room-name')].map(text_of)"),
              Json::parse(R"(["Lobby", "Gaming", "Music", "Announcements"])"));
    EXPECT_EQ(page("room_button('Announcements').disabled"), true);
    EXPECT_EQ(page("text_of(document.querySelector('.stage h2'))"), "You're not in a voice room");
    ASSERT_NO_FATAL_FAILURE(check_look({"rooms", "bar"}));
    screenshot("real-window-rooms.png");

    click("room_button('Lobby')");
    ASSERT_TRUE(shows("room_button('Lobby').getAttribute('aria-current') === 'true'")) << errors();
    EXPECT_TRUE(
        shows("text_of(document.querySelector('.stage .devices')) === "
              "'Talking through Monitor of quiet, listening on speaker'"))
        << page("text_of(document.querySelector('.stage'))");
    EXPECT_TRUE(shows("!!person(" + Json(std::string(kOwnName) + " (you)").dump() + ")"));

    // Another member joins and talks; the page shows them speaking, and the
    // window's own user, whose microphone is silent, not.
    HeadlessClient bob;
    ASSERT_EQ(bob.call("connect", Json{{"server", server.address()}, {"name", "Bob"}}), Answer(nullptr));
    ASSERT_TRUE(bob.wait_state([](const Json& s) { return s["connected"] == true; }));
    ASSERT_EQ(bob.call("join_voice", Json{{"roomId", 1}}), Answer(nullptr));
    ASSERT_TRUE(shows("!!person('Bob')"));
    constexpr std::string_view kBobSpeaking = "!!person('Bob').querySelector('.avatar.speaking')";
    bool speaking = false;
    for (int attempt = 0; attempt < 3 && !speaking; ++attempt) {
        std::atomic<bool> played = false;
        std::thread speech([&] {
            (void)pulse::run(kSpeechIntoMic);
            played = true;
        });
        while (!played && !speaking) {
            speaking = page(kBobSpeaking) == true;
            if (speaking) screenshot("real-window-speaking.png");
        }
        speech.join();
    }
    EXPECT_TRUE(speaking) << "the other member was never shown speaking";
    EXPECT_EQ(page("!!person(" + Json(std::string(kOwnName) + " (you)").dump() + ").querySelector('.avatar.speaking')"),
              false);
    EXPECT_TRUE(shows("/\\d+ ms ping/.test(text_of(document.querySelector('.bar')))"))
        << page("text_of(document.querySelector('.bar'))");
    ASSERT_NO_FATAL_FAILURE(check_look({"rooms", "bar"}));
    // Every control's label on one line beside the long name, down to the
    // width where the labels go.
    for (const WindowSize size : kBarWidths) {
        ASSERT_NO_FATAL_FAILURE(resize(size));
        EXPECT_EQ(look_failures("bar"), Json::array()) << size.width << " x " << size.height;
        screenshot("real-window-bar-" + std::to_string(size.width) + ".png");
    }
    ASSERT_NO_FATAL_FAILURE(resize(kStartSize));

    // The audio panel lists the devices, the long-named one too, and looks
    // as it should at both sizes; Escape closes it.
    click("button('Audio')");
    ASSERT_TRUE(
        shows("button('Audio').getAttribute('aria-expanded') === 'true' && !!document.querySelector('.panel')"));
    EXPECT_TRUE(shows("[...document.querySelectorAll('.panel option')].some((o) => text_of(o) === 'mic')"))
        << page("text_of(document.querySelector('.panel'))");
    EXPECT_TRUE(
        shows("[...document.querySelectorAll('.panel option')].some((o) => text_of(o).startsWith('Speakers "
              "of the docking station'))"));
    for (const WindowSize size : kSizes) {
        ASSERT_NO_FATAL_FAILURE(resize(size));
        EXPECT_EQ(look_failures("panel"), Json::array()) << size.width << " x " << size.height;
        EXPECT_EQ(look_failures("bar"), Json::array()) << size.width << " x " << size.height;
        const bool start = size.width == kStartSize.width;
        const std::string name =
            start ? "real-window-audio.png"
                  : "real-window-audio-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png";
        ASSERT_NO_FATAL_FAILURE(check_panel_pixels(name));
        // The first opening since the start, drawn to its end.
        if (start) {
            ASSERT_NO_FATAL_FAILURE(check_panel_bottom(std::string(ZARVI_ARTIFACT_DIR) + "/" + name));
        }
    }
    ASSERT_NO_FATAL_FAILURE(resize(kStartSize));
    // An open list of the panel is drawn dark like the page.
    ASSERT_NO_FATAL_FAILURE(press("document.querySelector('.panel fieldset select')", 1));
    ASSERT_NO_FATAL_FAILURE(expect_dark_pop_up(pop_ups_within(kPopUpShown), "real-window-open-select.png"));
    shell::test::run_command("xdotool key Escape");
    EXPECT_TRUE(pop_ups_gone()) << "the pop-up stayed open after Escape";
    ASSERT_TRUE(shows("!!document.querySelector('.panel')"));
    shell::test::run_command("xdotool key Escape");
    EXPECT_TRUE(shows("!document.querySelector('.panel') && document.activeElement === button('Audio')"));

    // Leave voice from the keyboard: the focus stays in the bar.
    shell::test::run_command("xdotool key Tab");
    ASSERT_TRUE(shows("document.activeElement === button('Leave voice')"));
    shell::test::run_command("xdotool key Return");
    EXPECT_TRUE(shows("text_of(document.querySelector('.stage')).startsWith(\"You're not in a voice room\")"));
    EXPECT_TRUE(shows("!person(" + Json(std::string(kOwnName) + " (you)").dump() + ") && !button('Leave voice')"));
    EXPECT_TRUE(shows("document.activeElement === button('Audio') && " + std::string(kFocusShown)))
        << page("document.activeElement.outerHTML");
    screenshot("real-window-left-voice.png");
    EXPECT_TRUE(bob.wait_state([](const Json& s) { return s["rooms"][0]["members"].size() == 1; }, 10s))
        << bob.states().back();

    // Disconnect from the keyboard with the panel open: the panel does not
    // come back by itself at the next connect.
    click("button('Audio')");
    ASSERT_TRUE(shows("document.activeElement === document.querySelector('.panel select')"));
    constexpr int kMostTabs = 12;
    for (int tab = 0; tab < kMostTabs && page("document.activeElement === button('Disconnect')") != true; ++tab)
        shell::test::run_command("xdotool key shift+Tab");
    ASSERT_EQ(page("document.activeElement === button('Disconnect') && !!document.querySelector('.panel')"), true);
    shell::test::run_command("xdotool key Return");
    ASSERT_TRUE(shows("!!button('Connect') && !document.querySelector('nav')")) << errors();
    // The fields keep what was typed, and the connect was remembered.
    EXPECT_EQ(page("field('Your name').value"), kOwnName);
    EXPECT_EQ(page("localStorage.getItem('zarvi.server')"), server.address());
    screenshot("real-window-disconnected.png");
    click("button('Connect')");
    ASSERT_TRUE(shows("!!document.querySelector('nav')")) << errors();
    EXPECT_EQ(page("button('Audio').getAttribute('aria-expanded')"), "false");
    EXPECT_EQ(page("!document.querySelector('.panel') && !document.activeElement.closest('.panel')"), true);

    click("button('Disconnect')");
    ASSERT_TRUE(shows("!!button('Connect') && !document.querySelector('nav')")) << errors();

    shell::test::close_window(window_);
    const auto status = host_->wait_exit();
    ASSERT_TRUE(status) << "the program did not end when its window closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errors();
}

}  // namespace
}  // namespace zarvi::app
