/*
 * Turns PNG bytes into square RGBA window icons, and asks the X server which icon size the window
 * manager prefers. decode_png passes the bytes through a GdkPixbuf loader. load_window_icon scales
 * that image to the requested size and copies it out as tightly packed RGBA rows.
 * load_window_icons runs this over one PNG file per carried size in an AssetTable, adds one more
 * icon at the system size when that size is not carried, and sorts the set by width.
 * system_icon_size supplies that system size through a display connection it opens and closes
 * itself.
 */
#include "window_icon.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "gobject_ptr.hpp"
#include "zarvi/shell/webkit/app_config.hpp"

namespace zarvi::shell::webkit {
namespace {

// Used when the reported size is 0 or negative, which is what system_icon_size gives when nothing
// is advertised.
constexpr int kFallbackIconSize = 32;

// Returns a reference the caller owns, or null when the loader can't be made, the bytes are not a
// complete PNG, or no image came out.
GObjectPtr<GdkPixbuf> decode_png(std::span<const std::uint8_t> png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // The loader is closed even after a failed write, so it is never left open; a failed close
    // also means the data was cut short or bad.
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return nullptr;
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // The pixbuf belongs to the loader and would go with it, so a reference of its own is taken
    // before loader is released on return.
    return GObjectPtr<GdkPixbuf>(image ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
}

}  // namespace

std::optional<WindowIcon> load_window_icon(std::span<const std::uint8_t> png, int system_icon_size) {
    // For example, a reported 0 or -5 gives 32, and a reported 48 gives 48.
    const int size = system_icon_size < 1 ? kFallbackIconSize : system_icon_size;
    const auto decoded = decode_png(png);
    // Only 8-bit samples are accepted, because the copy below reads one byte per channel.
    if (!decoded || gdk_pixbuf_get_bits_per_sample(decoded.get()) != 8) return std::nullopt;
    // Scaling to size by size ignores the aspect ratio, so a source that is not square is
    // stretched.
    const GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(decoded.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) return std::nullopt;

    const int channels = gdk_pixbuf_get_n_channels(scaled.get());
    // Rows may carry padding past width times channels, so pixel offsets step by the stride and
    // not by the width.
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    WindowIcon icon{{}, size, size};
    icon.rgba.reserve(std::size_t(size) * std::size_t(size) * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const guint8* pixel =
                pixels + std::size_t(y) * std::size_t(stride) + std::size_t(x) * std::size_t(channels);
            // R, G and B are copied in order, and three-channel images get alpha 255, so each
            // pixel is always 4 bytes. For size 32 that is 4096 bytes, top row first.
            icon.rgba.insert(icon.rgba.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guint8(255)});
        }
    }
    return icon;
}

std::vector<WindowIcon> load_window_icons(const AssetTable& files, int system_icon_size) {
    std::vector<WindowIcon> icons;
    // Reads "/<file_size>.png" and scales it to size. A missing or unreadable file is skipped
    // without error, so the result can be short or empty.
    const auto add = [&](int file_size, int size) {
        const auto png = files.get("/" + std::to_string(file_size) + ".png");
        if (!png) return;
        if (auto icon = load_window_icon(*png, size)) icons.push_back(std::move(*icon));
    };
    for (const int size : kWindowIconSizes) add(size, size);
    // A system size that is not carried is scaled from the file of the last listed size. For
    // example, 40 is made from that file.
    if (system_icon_size > 0 && std::ranges::find(kWindowIconSizes, system_icon_size) == std::end(kWindowIconSizes))
        add(kWindowIconSizes[std::size(kWindowIconSizes) - 1], system_icon_size);
    // Sorting puts the extra size in place, so 40 lands between 32 and 48.
    std::ranges::sort(icons, {}, &WindowIcon::width);
    return icons;
}

// X11 has no system-wide icon metric; a window manager that prefers sizes
// advertises them on the root window. Nothing advertised gives 0.
int system_icon_size() {
    Display* display = XOpenDisplay(nullptr);
    // With no reachable display the answer is 0, the same as when nothing is advertised.
    if (display == nullptr) return 0;
    XIconSize* sizes = nullptr;
    int count = 0;
    int size = 0;
    // Only the first advertised entry is read, and its max_width is taken as the size.
    if (XGetIconSizes(display, DefaultRootWindow(display), &sizes, &count) != 0 && count > 0) size = sizes[0].max_width;
    // The list is freed only when X allocated one.
    if (sizes != nullptr) XFree(sizes);
    XCloseDisplay(display);
    return size;
}

}  // namespace zarvi::shell::webkit
