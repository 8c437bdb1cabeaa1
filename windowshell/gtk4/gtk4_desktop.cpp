// The clipboard for pages, in GTK 4's terms; the other desktop services are the backends' shared
// ones.
#include "gtk4/gtk4_shell.h"

namespace ws::gtk4 {

Status Gtk4Shell::clipboard_write_text(const std::string& text) {
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    gdk_clipboard_set_text(clipboard, text.c_str());
    // Handed to the desktop's clipboard manager, where there is one, so that the text outlives
    // the client.
    gdk_clipboard_store_async(clipboard, G_PRIORITY_DEFAULT, nullptr,
                              [](GObject* source, GAsyncResult* result, gpointer) {
                                  gdk_clipboard_store_finish(GDK_CLIPBOARD(source), result, nullptr);
                              },
                              nullptr);
    return {};
}

void Gtk4Shell::clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
    // GTK 4 reads the owner's UTF-8 text as it was written, line ends included.
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer boxed) {
            std::unique_ptr<Done> callback(static_cast<Done*>(boxed));
            g_autofree char* text =
                gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
            (*callback)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new Done(std::move(done)));
}

} // namespace ws::gtk4
