#pragma once

// Pixels of a screenshot, read with ImageMagick, for checks of what the
// engine really drew where a computed style cannot tell (a control drawn in
// the engine's own face keeps the page's colours in its style).

#include <filesystem>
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

}  // namespace zarvi::app::testing
