/*
 * Reads screenshot pixels and X window geometry by running ImageMagick's convert and xwininfo
 * through the shell test helper. pixels_of crops a rectangle into raw 8-bit RGB, and
 * mean_brightness and change_between build on it, giving none whenever it yields nothing. pop_ups
 * lists the root window's children and keeps the viewable ones other than main, placing each with
 * window_origin. No state is kept between calls; each one runs fresh commands.
 */
#include "screen_pixels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "window_driver.hpp"

namespace zarvi::app::testing {

Rgb rgb_of(const std::string& hex) {
    // Reads two hex digits at offsets 1, 3 and 5, past the '#': "#ff8000" gives {255, 128, 0}.
    const auto channel = [&](std::size_t at) { return int(std::strtol(hex.substr(at, 2).c_str(), nullptr, 16)); };
    return {channel(1), channel(3), channel(5)};
}

int distance(Rgb a, Rgb b) {
    // Takes the largest single-channel gap, not a sum: {10,20,30} against {13,20,25} gives 5.
    return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

std::vector<Rgb> pixels_of(const std::filesystem::path& image, int x, int y, int width, int height) {
    if (x < 0 || y < 0 || width < 1 || height < 1) return {};
    // ImageMagick's WxH+X+Y form, e.g. a 4 by 2 box at (10,5) is "4x2+10+5".
    const std::string geometry =
        std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    // +repage drops the crop offset, and rgb:- writes bare bytes to standard output with no
    // header.
    const std::string raw = shell::test::run_command("convert '" + image.string() + "' -crop " + geometry +
                                                     " +repage -depth 8 rgb:- 2>/dev/null");
    // A rectangle partly outside the image is cut by ImageMagick: refuse it.
    if (raw.size() != std::size_t(width) * std::size_t(height) * 3) return {};
    std::vector<Rgb> pixels;
    pixels.reserve(raw.size() / 3);
    // Each three bytes are one pixel, row by row; the uint8_t cast keeps bytes above 127 from
    // turning negative.
    for (std::size_t i = 0; i < raw.size(); i += 3)
        pixels.push_back({std::uint8_t(raw[i]), std::uint8_t(raw[i + 1]), std::uint8_t(raw[i + 2])});
    return pixels;
}

Origin window_origin(unsigned long window) {
    const std::string info = shell::test::run_command("xwininfo -id " + std::to_string(window));
    std::smatch x;
    std::smatch y;
    static const std::regex kX(R"(Absolute upper-left X:\s+(-?\d+))");
    static const std::regex kY(R"(Absolute upper-left Y:\s+(-?\d+))");
    // If either line is missing, the origin stays at its default (0,0).
    if (!std::regex_search(info, x, kX) || !std::regex_search(info, y, kY)) return {};
    return {std::stoi(x[1]), std::stoi(y[1])};
}

std::vector<ScreenBox> pop_ups(unsigned long main) {
    static const std::regex kChild(R"(^\s+(0x[0-9a-f]+) )");
    static const std::regex kViewable(R"(Map State:\s+IsViewable)");
    static const std::regex kWidth(R"(\n\s+Width:\s+(\d+))");
    static const std::regex kHeight(R"(\n\s+Height:\s+(\d+))");
    std::vector<ScreenBox> shown;
    std::istringstream children(shell::test::run_command("xwininfo -root -children"));
    for (std::string line; std::getline(children, line);) {
        std::smatch id;
        // Ids are printed in hex, so they are parsed base 16 before comparing with main.
        if (!std::regex_search(line, id, kChild) || std::stoul(id[1], nullptr, 16) == main) continue;
        const std::string info = shell::test::run_command("xwininfo -id " + id[1].str());
        std::smatch width;
        std::smatch height;
        if (!std::regex_search(info, kViewable) || !std::regex_search(info, width, kWidth) ||
            !std::regex_search(info, height, kHeight))
            continue;
        const Origin at = window_origin(std::stoul(id[1], nullptr, 16));
        const ScreenBox box{at.x, at.y, std::stoi(width[1]), std::stoi(height[1])};
        // GTK keeps a small window of its own mapped off the screen.
        if (box.x + box.width > 0 && box.y + box.height > 0) shown.push_back(box);
    }
    return shown;
}

std::optional<int> mean_brightness(const std::filesystem::path& image, ScreenBox box) {
    const auto pixels = pixels_of(image, box.x, box.y, box.width, box.height);
    if (pixels.empty()) return std::nullopt;
    long long sum = 0;
    for (const Rgb pixel : pixels) sum += pixel.red + pixel.green + pixel.blue;
    // The sum of all three channels is divided by three times the count, truncating: pure white
    // and pure black give 765/6 = 127.
    return int(sum / (3 * static_cast<long long>(pixels.size())));
}

std::optional<Change> change_between(const std::filesystem::path& before, const std::filesystem::path& after,
                                     ScreenBox box) {
    const auto old_pixels = pixels_of(before, box.x, box.y, box.width, box.height);
    const auto new_pixels = pixels_of(after, box.x, box.y, box.width, box.height);
    // Both reads use the same box, so the sizes differ only when one read failed.
    if (old_pixels.empty() || old_pixels.size() != new_pixels.size()) return std::nullopt;
    Change change;
    long long sum = 0;
    for (std::size_t i = 0; i < new_pixels.size(); ++i) {
        // Any channel difference counts; the brightness is taken from the later picture.
        if (distance(old_pixels[i], new_pixels[i]) == 0) continue;
        ++change.pixels;
        sum += new_pixels[i].red + new_pixels[i].green + new_pixels[i].blue;
    }
    // With no changed pixels the brightness stays 0, and there is no division by zero.
    if (change.pixels > 0) change.brightness = int(sum / (3 * static_cast<long long>(change.pixels)));
    return change;
}

}  // namespace zarvi::app::testing
