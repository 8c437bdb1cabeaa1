/*
 * Carries out the standard menu items for both toolkits. A MenuItemAction copies what its item
 * needs when it is built; activate() later runs it through perform(), which opens the About
 * dialog, calls the quit function or sends an editing command to the window's web view. The window
 * is held weakly, so it is looked up again at each activation.
 */
#include "gtk/menu_items.h"

#include <exception>
#include <utility>

namespace ws::gtk {
namespace {

// The edit items run WebKit's own editing commands, which act on the page's focused element or
// selection exactly as the page's own shortcuts would.
const char* editing_command(NativeItemKind kind) {
    switch (kind) {
    case NativeItemKind::copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case NativeItemKind::cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case NativeItemKind::paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case NativeItemKind::select_all:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    case NativeItemKind::about:
    case NativeItemKind::quit:
        return nullptr;
    }
    return nullptr;
}

void perform(const MenuItemAction& action) {
    if (action.kind == NativeItemKind::about) {
        if (GPtr<GtkWindow> window = action.window.get())
            show_application_about(window.get(), action);
        return;
    }
    if (action.kind == NativeItemKind::quit) {
        // Needs no window, so it works even after the window is gone. An empty function would
        // throw here, and activate() would log it.
        action.quit();
        return;
    }
    const char* command = editing_command(action.kind);
    GPtr<GtkWindow> window = action.window.get();
    if (!command || !window)
        return;
    if (WebKitWebView* view = view_in(GTK_WIDGET(window.get())))
        webkit_web_view_execute_editing_command(view, command);
}

} // namespace

MenuItemAction::MenuItemAction(const NativeItem& item, GtkWindow* window,
                               const AppIdentity& identity, std::function<void()> quit)
    : kind(item.kind), window(window), quit(std::move(quit)) {
    if (item.kind == NativeItemKind::about) {
        about_name = item.about_name;
        about = item.about;
        // A version given by the item wins; the application's own fills in only an empty one.
        if (about.version.empty())
            about.version = identity.version.to_string();
    }
}

void activate(const MenuItemAction& action) {
    try {
        perform(action);
    } catch (const std::exception& e) {
        // An exception must not unwind through the toolkit's C frames, so it ends here as a
        // warning.
        g_warning("menu item failed: %s", e.what());
    } catch (...) {
        g_warning("menu item failed");
    }
}

void show_about_dialog(GtkWindow* parent, const MenuItemAction& action, const char* logo_property,
                       gpointer logo_value) {
    const std::string title = "About " + action.about_name;
    // The pointer returned belongs to the string passed in, which must outlive the dialog call. A
    // null value does not end the property list; only a null name does.
    auto text_or_null = [](const std::string& text) {
        return text.empty() ? nullptr : text.c_str();
    };
    const AboutDetails& about = action.about;
    // The whole text is one entry, so "A, B" is listed as a single author.
    const char* authors[] = {about.authors.c_str(), nullptr};
    // GTK keeps one dialog per parent window and presents it again on later calls.
    gtk_show_about_dialog(
        parent, "title", title.c_str(), "program-name", action.about_name.c_str(), "version",
        text_or_null(about.version), "comments", text_or_null(about.comments), "copyright",
        text_or_null(about.copyright), "license", text_or_null(about.license), "website",
        text_or_null(about.website), "authors", about.authors.empty() ? nullptr : authors,
        logo_property, logo_value, nullptr);
}

} // namespace ws::gtk
