#include "first_paint.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <memory>
#include <thread>

namespace zarvi::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Often enough to place the first paint within a frame or two; an image of
// the window costs a few milliseconds of the X server's time.
constexpr auto kPoll = 20ms;
// Text, a field or a button: far more pixels than a cursor or a border.
constexpr std::size_t kPaintedPixels = 400;
// A channel this far from the background colour counts as drawn.
constexpr int kChannelDifference = 24;
// Every other pixel in each direction is plenty to find a page's text.
constexpr int kStride = 2;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

std::optional<Window> find_viewable(Display* display, Window parent, const std::string& title) {
    Window root = 0, parent_of = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &parent_of, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr && title == name &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            found = children[i];
        if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Whether more than a few pixels differ from the most common colour.
bool painted(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    XImage* image =
        XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::map<unsigned long, std::size_t> counts;
    std::vector<unsigned long> pixels;
    for (int y = 0; y < attributes.height; y += kStride)
        for (int x = 0; x < attributes.width; x += kStride) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    for (const auto pixel : pixels) ++counts[pixel];
    unsigned long background = 0;
    std::size_t most = 0;
    for (const auto& [pixel, count] : counts)
        if (count > most) std::tie(background, most) = std::tie(pixel, count);
    auto channel = [](unsigned long pixel, int shift) { return int((pixel >> shift) & 0xff); };
    std::size_t drawn = 0;
    for (const auto pixel : pixels) {
        for (const int shift : {0, 8, 16}) {
            if (std::abs(channel(pixel, shift) - channel(background, shift)) > kChannelDifference) {
                ++drawn;
                break;
            }
        }
    }
    return drawn > kPaintedPixels;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<StartUp> time_first_paint(const std::function<void()>& start, const std::string& title,
                                        std::chrono::seconds limit) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    // The window may go away between a look and the next.
    XSetErrorHandler(ignore_x_errors);
    const Window root = DefaultRootWindow(display.get());
    const auto began = Clock::now();
    start();
    StartUp times;
    std::optional<Window> window;
    while (Clock::now() - began < limit) {
        if (!window) {
            window = find_viewable(display.get(), root, title);
            if (window) times.shown = Clock::now() - began;
        }
        if (window && painted(display.get(), *window)) {
            times.painted = Clock::now() - began;
            return times;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return std::nullopt;
}

}  // namespace zarvi::bench
