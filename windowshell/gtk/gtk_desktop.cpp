// The clipboard for pages, in GTK 3's terms; the other desktop services are the backends' shared
// ones.
#include "gtk/gtk_shell.h"

namespace ws::gtk {

Status GtkShell::clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Clipboard contents belong to the running program; storing asks the desktop's clipboard
    // manager to keep them after it exits.
    gtk_clipboard_store(clipboard);
    return {};
}

// The answer arrives later, from the main loop, so `done` is boxed on the heap. One of the two
// callbacks below calls it and then frees the box.
void GtkShell::clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The UTF-8 target first: GTK's text request rewrites line ends, and the page is owed the
    // text as it was written. Other owners' text goes through GTK's conversions.
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("UTF8_STRING"),
        [](GtkClipboard* clipboard, GtkSelectionData* data, gpointer boxed) {
            auto* callback = static_cast<Done*>(boxed);
            // GTK reports a failed retrieval as a negative length, which leads to the fallback
            // below.
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            const auto* bytes =
                data ? reinterpret_cast<const char*>(gtk_selection_data_get_data(data)) : nullptr;
            // The length is explicit, so text holding a NUL byte fails the check too and takes the
            // fallback.
            if (length >= 0 && bytes && g_utf8_validate(bytes, length, nullptr)) {
                (*callback)(std::string(bytes, static_cast<std::size_t>(length)));
                delete callback;
                return;
            }
            // The box passes to the second request undeleted; from here the inner callback frees
            // it.
            gtk_clipboard_request_text(
                clipboard,
                [](GtkClipboard*, const gchar* text, gpointer boxed) {
                    auto* callback = static_cast<Done*>(boxed);
                    (*callback)(text ? std::optional<std::string>(text) : std::nullopt);
                    delete callback;
                },
                callback);
        },
        new Done(std::move(done)));
}

} // namespace ws::gtk
