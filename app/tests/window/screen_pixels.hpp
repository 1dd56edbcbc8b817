#pragma once

// Pixels of a screenshot, read with ImageMagick, for checks of what the
// engine really drew where a computed style cannot tell (a control drawn in
// the engine's own face keeps the page's colours in its style).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvi::app::testing {

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// "#rrggbb" as a colour.
Rgb rgb_of(const std::string& hex);

// The largest difference of one channel between the two colours.
int distance(Rgb a, Rgb b);

// The pixels of a rectangle of the image, rows top to bottom; none when the
// image cannot be read or the rectangle lies outside it.
std::vector<Rgb> pixels_of(const std::filesystem::path& image, int x, int y, int width, int height);

// Where a window's inside starts on the screen, from xwininfo.
struct Origin {
    int x = 0;
    int y = 0;
};
Origin window_origin(unsigned long window);

// A window shown on the screen, where it is and how large.
struct ScreenBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The top-level windows shown on the screen other than `main`: the pop-ups
// the toolkit opens for it (an open list, a context menu).
std::vector<ScreenBox> pop_ups(unsigned long main);

// The mean brightness (0 to 255) of the pixels of that box in the image;
// none when they cannot be read.
std::optional<int> mean_brightness(const std::filesystem::path& image, ScreenBox box);

// What was drawn in that box between two pictures: how many pixels differ,
// and their mean brightness in the later picture.
struct Change {
    std::size_t pixels = 0;
    int brightness = 0;
};
std::optional<Change> change_between(const std::filesystem::path& before, const std::filesystem::path& after,
                                     ScreenBox box);

}  // namespace zarvi::app::testing
