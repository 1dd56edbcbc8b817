#pragma once

#include <glib-object.h>

#include <memory>

namespace zarvi::shell::webkit {

// Owns one reference to a GObject.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace zarvi::shell::webkit
