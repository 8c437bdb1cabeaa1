/*
 * Checks the ownership rules of the GObject wrappers: GPtr and GOwned release what they hold when
 * their scope ends, while WeakRef and WeakPointer observe an object without keeping it alive. The
 * tests create plain GObjects, watch reference counts and use Finalized or a notice counter to see
 * when an object goes. Inner blocks set the moment at which a wrapper is destroyed.
 */
#include "gtk/gobject_ptr.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ws::gtk;

// The caller receives the single reference and has to give it up, through adopt() or
// g_object_unref.
GObject* new_object() { return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)); }

guint refs_of(gpointer object) { return G_OBJECT(object)->ref_count; }

// Tells whether an object has been finalized, without keeping it.
class Finalized {
public:
    // GLib keeps the address of m_gone, so a Finalized has to outlive the object it watches.
    explicit Finalized(GObject* object) { g_object_weak_ref(object, on_gone, &m_gone); }
    bool operator()() const { return m_gone; }

private:
    static void on_gone(gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }
    bool m_gone = false;
};

TEST(GPtr, adopt_takes_over_a_reference_and_retain_adds_its_own) {
    GObject* object = new_object();
    Finalized finalized(object);
    {
        GPtr<GObject> borrowed = retain(object);
        EXPECT_EQ(borrowed.get(), object);
        EXPECT_EQ(refs_of(object), 2u);
    }
    EXPECT_EQ(refs_of(object), 1u);
    {
        // adopt() adds no reference. The count stays at 1, and the end of this block brings it to
        // 0 and ends the object.
        GPtr<GObject> owned = adopt(object);
        EXPECT_FALSE(finalized());
    }
    EXPECT_TRUE(finalized());
    EXPECT_EQ(retain<GObject>(nullptr), nullptr);
}

TEST(GOwned, releases_its_value_through_the_function_named) {
    // Static because the release callback must convert to a plain C function pointer, which rules
    // out captures. It is set to 0 again below in case the test is repeated within one process.
    static int released = 0;
    released = 0;
    {
        GOwned<GBytes, g_bytes_unref> bytes(
            g_bytes_new_with_free_func("x", 1, [](gpointer) { ++released; }, nullptr));
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(WeakRef, gives_a_reference_while_the_object_lives_and_null_after) {
    GObject* object = new_object();
    WeakRef<GObject> weak(object);
    {
        GPtr<GObject> held = weak.get();
        EXPECT_EQ(held.get(), object);
        // The use holds the object: the last other reference going does not end it.
        g_object_unref(object);
        EXPECT_EQ(refs_of(held.get()), 1u);
    }
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_EQ(WeakRef<GObject>().get(), nullptr);
}

TEST(WeakRef, going_first_leaves_the_object_to_end_later) {
    GObject* object = new_object();
    Finalized finalized(object);
    // The WeakRef is created and destroyed in this one statement, so it must have withdrawn from
    // the object before the last reference goes.
    std::make_unique<WeakRef<GObject>>(object).reset();
    g_object_unref(object);
    EXPECT_TRUE(finalized());
}

TEST(WeakPointer, reads_null_and_gives_notice_once_when_its_object_is_disposed) {
    GObject* object = new_object();
    int notices = 0;
    WeakPointer<GObject> pointer(object, [&] {
        ++notices;
        // The pointer already reads null while the notice runs, so a callback cannot reach the
        // dying object through it.
        EXPECT_FALSE(pointer);
    });
    EXPECT_EQ(pointer.get(), object);
    // A destroyed widget is disposed while references to it remain; the pointer lets go then.
    g_object_run_dispose(object);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(pointer.get(), nullptr);
    g_object_unref(object);
    // Finalizing an object that was disposed earlier must not give a second notice.
    EXPECT_EQ(notices, 1);
}

TEST(WeakPointer, going_first_stops_the_notice) {
    GObject* object = new_object();
    int notices = 0;
    std::make_unique<WeakPointer<GObject>>(object, [&] { ++notices; }).reset();
    g_object_unref(object);
    EXPECT_EQ(notices, 0);
}

TEST(WeakPointer, notice_may_destroy_its_own_pointer) {
    // As a table of watched objects drops the entry of one that has gone.
    GObject* object = new_object();
    std::unique_ptr<WeakPointer<GObject>> pointer;
    int notices = 0;
    // The callback destroys the WeakPointer that is calling it, along with the stored function.
    // The class may therefore not touch its own members once the notice has returned.
    pointer = std::make_unique<WeakPointer<GObject>>(object, [&] {
        ++notices;
        pointer.reset();
    });
    g_object_unref(object);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(pointer, nullptr);
}

} // namespace
