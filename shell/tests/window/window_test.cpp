// The real window under Xvfb (scripts/with-xvfb gives each test its own
// display), hosting the test page with a stand-in back end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "window_driver.hpp"

namespace zarvi::shell::test {
namespace {

constexpr const char* kInitialState =
    R"({"connected":false,"server":"","name":"","rooms":[],"muted":false,"deafened":false,"voice":null,)"
    R"("reconnecting":null,"rejoin_room":null,"error":null})";
constexpr const char* kDisconnectedState =
    R"({"connected":false,"server":"test.invalid","name":"tester","rooms":[],"muted":false,"deafened":false,)"
    R"("voice":null,"reconnecting":null,"rejoin_room":null,"error":null})";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A private home: the web view's profile, and a desktop configuration whose
// default handler for http, https, mailto and tel is a test program that
// writes down each address it is given, and what it was told of compositing.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& root = home_.path();
        std::filesystem::create_directories(root / "runtime");
        chmod((root / "runtime").c_str(), 0700);
        write_text(root / "opened.sh", "#!/bin/sh\necho \"$1\" >> '" + opened_file().string() +
                                           "'\necho \"${WEBKIT_DISABLE_COMPOSITING_MODE-unset}\" >> '" +
                                           compositing_file().string() + "'\n");
        chmod((root / "opened.sh").c_str(), 0755);
        write_text(root / "data/applications/zarvi-test-opener.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + (root / "opened.sh").string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                       "x-scheme-handler/tel;\n");
        std::string defaults = "[Default Applications]\n";
        for (const char* scheme : {"http", "https", "mailto", "tel"})
            defaults += std::string("x-scheme-handler/") + scheme + "=zarvi-test-opener.desktop\n";
        write_text(root / "config/mimeapps.list", defaults);
    }

    Environment environment() const {
        const auto& root = home_.path();
        return {{"HOME", root.string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_CACHE_HOME", (root / "cache").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"NO_AT_BRIDGE", "1"},
                {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" ZARVI_SOURCE_DIR "/tests/window/ubsan.supp"}};
    }

    std::filesystem::path opened_file() const { return home_.path() / "opened.txt"; }
    std::filesystem::path compositing_file() const { return home_.path() / "compositing.txt"; }
    std::filesystem::path error_log() const { return home_.path() / "stderr.txt"; }

    std::multiset<std::string> opened() const {
        std::multiset<std::string> lines;
        std::istringstream text(read_text(opened_file()));
        for (std::string line; std::getline(text, line);) lines.insert(line);
        return lines;
    }

    // Waits until the handler has been given `count` addresses in all.
    std::multiset<std::string> wait_opened(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (opened().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return opened();
    }

    // A real click of the mouse at a point of the window.
    static void click(unsigned long window, const Json& at) {
        run_command("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(at["x"].get<int>()) +
                    " " + std::to_string(at["y"].get<int>()) + " click 1");
    }

    void close_and_expect_exit(Host& host, unsigned long window) {
        close_window(window);
        const auto status = host.wait_exit();
        ASSERT_TRUE(status) << "the program did not end when its window closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_text(error_log());
    }

    TempDir home_;
};

TEST_F(WindowTest, TheWindowShowsThePageFromTheOriginAndItsBridgeWorks) {
    Host host({ZARVI_WINDOW_HOST}, environment(), error_log());
    const auto report = host.report("checks");
    ASSERT_TRUE(report) << read_text(error_log());
    const Json& checks = (*report)["checks"];

    EXPECT_EQ(checks["location"], "zarvi://localhost/");
    EXPECT_EQ(checks["get_state"]["ok"], Json::parse(kInitialState));
    EXPECT_EQ(checks["disconnect"]["ok"], nullptr);
    EXPECT_EQ(checks["states"], Json::array({Json::parse(kDisconnectedState)}));
    EXPECT_EQ(checks["unknown"]["error"], "Command get_State not found");
    EXPECT_EQ(checks["invalid_args"]["error"],
              "invalid args `count` for command `count_from_thread`: invalid type: string \"x\", expected u64");
    EXPECT_EQ(checks["unknown_module"]["error"], "Command plugin:nothing|here not found");
    EXPECT_EQ(checks["opener_refused"]["error"], "not allowed to open file:///etc/hostname");
    EXPECT_EQ(checks["app"]["name"]["ok"], "Zarvi");
    EXPECT_EQ(checks["app"]["version"]["ok"], "0.1.0");
    EXPECT_EQ(checks["app"]["identifier"]["ok"], "org.brindlewharf.zarvi");
    EXPECT_EQ(checks["app"]["unknown"]["error"], "Command plugin:app|nothing not found");
    EXPECT_EQ(checks["without_key"]["ok"], R"({"error":"the shell refused a call without its bridge key"})");
    EXPECT_EQ(checks["count"]["ok"], 200);
    Json in_order = Json::array();
    for (int i = 1; i <= 200; ++i) in_order.push_back(i);
    EXPECT_EQ(checks["ticks"], in_order);

    EXPECT_EQ(checks["favicon"]["type"], "image/png");
    EXPECT_EQ(checks["favicon"]["escaped_type"], "image/png");
    EXPECT_EQ(checks["favicon"]["same"], true);
    EXPECT_EQ(checks["stamp"]["type"], "text/html");
    EXPECT_EQ(checks["stamp"]["start"], "<!doctype html>");
    EXPECT_EQ(checks["module_type"], "text/javascript");

    const auto window = find_window("Zarvi");
    ASSERT_TRUE(window);
    const std::string id = std::to_string(*window);
    const std::string geometry = run_command("xwininfo -id " + id);
    EXPECT_NE(geometry.find("Width: 1100\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 720\n"), std::string::npos) << geometry;
    const std::string properties = run_command("xprop -id " + id + " WM_NAME _NET_WM_NAME WM_NORMAL_HINTS WM_CLASS");
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"org.brindlewharf.zarvi\", \"org.brindlewharf.zarvi\""),
              std::string::npos)
        << properties;
    EXPECT_NE(properties.find("_NET_WM_NAME(UTF8_STRING) = \"Zarvi\""), std::string::npos) << properties;
    EXPECT_NE(properties.find("program specified minimum size: 720 by 480"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("maximum size"), std::string::npos) << properties;
    // No window manager states an icon size here: the window offers every
    // size the program carries.
    const std::string icons =
        run_command("xprop -len 1000000 -id " + id + " -notype _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'");
    EXPECT_EQ(icons,
              "Icon (16 x 16)\nIcon (24 x 24)\nIcon (32 x 32)\nIcon (48 x 48)\nIcon (64 x 64)\nIcon (128 x 128)\n"
              "Icon (256 x 256)\n");

    std::filesystem::create_directories(ZARVI_ARTIFACT_DIR);
    run_command("import -window root " ZARVI_ARTIFACT_DIR "/window.png");
    EXPECT_TRUE(std::filesystem::exists(ZARVI_ARTIFACT_DIR "/window.png"));

    close_and_expect_exit(host, *window);
}

TEST_F(WindowTest, LinksToANewWindowOrOutOfTheOriginGoToTheSystemsHandlerOwnLinksStayInTheWindow) {
    Host host({ZARVI_WINDOW_HOST}, environment(), error_log());
    const auto report = host.report("checks");
    ASSERT_TRUE(report) << read_text(error_log());
    const Json& checks = (*report)["checks"];

    // The clicks the page made itself: exactly those the rules take.
    std::multiset<std::string> expected;
    for (const auto& url : checks["expected_opened"]) expected.insert(url.get<std::string>());
    EXPECT_EQ(wait_opened(expected.size()), expected);

    // Real clicks of the mouse.
    const auto window = find_window("Zarvi");
    ASSERT_TRUE(window);
    click(*window, checks["links"]["blank"]);
    expected.insert("http://example.invalid/real-click");
    EXPECT_EQ(wait_opened(expected.size()), expected);
    // A plain link out of the origin would leave the window without its
    // page; it goes to the handler, and the page stays for the next click.
    click(*window, checks["links"]["outside"]);
    expected.insert("http://example.invalid/outside");
    EXPECT_EQ(wait_opened(expected.size()), expected);

    click(*window, checks["links"]["plain"]);
    const auto plain = host.report("plain");
    ASSERT_TRUE(plain) << read_text(error_log());
    EXPECT_EQ((*plain)["location"], "zarvi://localhost/plain.html");
    EXPECT_EQ(opened(), expected);
    // What the window told WebKit where the machine draws in software is
    // not the handler's business: a browser would start without WebGL.
    std::istringstream told(read_text(compositing_file()));
    std::size_t launches = 0;
    for (std::string line; std::getline(told, line); ++launches) EXPECT_EQ(line, "unset");
    EXPECT_EQ(launches, expected.size());

    close_and_expect_exit(host, *window);
}

// Drops come from another program, as from a file manager or a browser: the
// web view would open what is dropped in place of the page.
TEST_F(WindowTest, DroppedFilesAndLinksLeaveThePageInPlace) {
    for (const char* address : {"file:///etc/hostname", "http://example.invalid/dropped"}) {
        std::filesystem::remove(opened_file());  // each run's page opens its own
        Host host({ZARVI_WINDOW_HOST}, environment(), error_log());
        const auto report = host.report("checks");
        ASSERT_TRUE(report) << read_text(error_log());
        const Json& checks = (*report)["checks"];
        const auto opened_by_page = wait_opened(checks["expected_opened"].size());
        const auto window = find_window("Zarvi");
        ASSERT_TRUE(window);

        // Beside the window, which the X server puts at its top left corner.
        Host source({ZARVI_DRAG_SOURCE, address, "1110", "0"}, environment(), home_.path() / "source.txt");
        ASSERT_TRUE(find_window("drag source"));
        run_command(
            "xdotool mousemove 1190 80 mousedown 1 sleep 0.2 mousemove 1170 90 sleep 0.2 mousemove 900 300 "
            "sleep 0.2 mousemove 500 400 sleep 0.5 mouseup 1");
        ASSERT_TRUE(source.report("ended")) << address;
        // What the drop would load comes in a moment; the page must still be
        // there for the click after it.
        std::this_thread::sleep_for(500ms);
        click(*window, checks["links"]["plain"]);
        const auto plain = host.report("plain", 20s);
        ASSERT_TRUE(plain) << address << " replaced the page";
        EXPECT_EQ((*plain)["location"], "zarvi://localhost/plain.html") << address;
        EXPECT_EQ(opened(), opened_by_page) << address;
        close_and_expect_exit(host, *window);
    }
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
    for (const int run : {1, 2}) {
        Host host({ZARVI_WINDOW_HOST}, environment(), error_log());
        const auto report = host.report("checks");
        ASSERT_TRUE(report) << read_text(error_log());
        EXPECT_EQ((*report)["checks"]["runs"], run);
        const auto window = find_window("Zarvi");
        ASSERT_TRUE(window);
        close_and_expect_exit(host, *window);
    }
}

TEST_F(WindowTest, AShellThatCannotBeBuiltIsFatal) {
    Environment without_display = environment();
    without_display.emplace_back("DISPLAY", "");
    Host host({ZARVI_WINDOW_HOST}, without_display, error_log());
    const auto status = host.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
    const std::string report = read_text(error_log());
    EXPECT_TRUE(report.starts_with("thread '")) << report;
    EXPECT_NE(report.find("' failed at "), std::string::npos) << report;
    EXPECT_NE(report.find(": error while running application: failed to initialize GTK (no display)\n"),
              std::string::npos)
        << report;
}

}  // namespace
}  // namespace zarvi::shell::test
