// Owning and weak pointers for GObjects and GLib's other counted values, so that no path forgets
// a release. It needs GLib alone: the web-process part, built without the rest, includes it too.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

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

// Releases a GLib value that is no GObject through its own function, for a member or a
// container where g_autoptr cannot stand: GOwned<GVariantBuilder, g_variant_builder_unref>.
template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* value) const {
        if (value)
            Release(value);
    }
};

template <typename T, auto Release> using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

// A weak reference for code that uses the object now and then: get() gives a reference of our
// own while the object lives, so that it cannot go during the use, and null once it has gone.
template <typename T> class WeakRef {
public:
    explicit WeakRef(T* object = nullptr) { g_weak_ref_init(&m_ref, object); }
    ~WeakRef() { g_weak_ref_clear(&m_ref); }
    // GLib knows the reference by its address, so it stays where it was made.
    WeakRef(const WeakRef&) = delete;
    WeakRef& operator=(const WeakRef&) = delete;

    GPtr<T> get() const { return adopt(static_cast<T*>(g_weak_ref_get(&m_ref))); }

private:
    mutable GWeakRef m_ref;
};

// A borrowed pointer that reads null from the moment its object is disposed, and an optional
// notice at that moment. A widget is disposed when it is destroyed, even while others still hold
// references to it, so this is the form for code that must stop using a widget then, and for
// code that must hear that it went. Main thread only. The pointer stops watching when it goes
// first; its notice may destroy it.
template <typename T> class WeakPointer {
public:
    explicit WeakPointer(T* object, std::function<void()> gone = {})
        : m_object(object), m_gone(std::move(gone)) {
        if (m_object)
            g_object_weak_ref(G_OBJECT(m_object), on_disposed, this);
    }
    ~WeakPointer() {
        if (m_object)
            g_object_weak_unref(G_OBJECT(m_object), on_disposed, this);
    }
    // GLib calls back with this pointer's address, so it stays where it was made.
    WeakPointer(const WeakPointer&) = delete;
    WeakPointer& operator=(const WeakPointer&) = delete;

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    static void on_disposed(gpointer data, GObject*) {
        auto* self = static_cast<WeakPointer*>(data);
        self->m_object = nullptr;
        // Taken out first: the notice may destroy this pointer, and with it the member.
        std::function<void()> gone = std::move(self->m_gone);
        if (gone)
            gone();
    }

    T* m_object;
    std::function<void()> m_gone;
};

} // namespace ws::gtk
