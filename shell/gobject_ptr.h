// Owning pointers for GLib and GObject handles.
#pragma once

#include <memory>

#include <glib-object.h>

namespace sonaline::shell {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using GText = std::unique_ptr<char, GFree>;

}  // namespace sonaline::shell
