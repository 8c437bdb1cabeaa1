// An owning pointer for GObjects, so that no path forgets an unref.
#pragma once

#include <glib-object.h>

#include <memory>

namespace ws::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};

template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <typename T> GPtr<T> adopt(T* object) { return GPtr<T>(object); }

// Adds a reference of our own to a borrowed object.
template <typename T> GPtr<T> retain(T* object) {
    return GPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

} // namespace ws::gtk
