#include "gtk/engine_dialogs.h"

namespace ws::gtk {
namespace {

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT: // a prompt left unanswered returns null
        break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // Nobody can be asked, and a page must not keep its window from moving on.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
    }
    return TRUE;
}

// The service's own sign-in is a page of its own. A login dialog of the engine's, asked for by any
// frame that answers 401, would be drawn over the player with nothing to tell whose it is, and
// would send what the user types to that frame's site.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    webkit_authentication_request_cancel(request);
    return TRUE;
}

// Pages get no files of the user's: a chooser would hand whatever file a click led to, on a field
// any frame can lay over the window, to that frame's site.
gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// The engine's colour chooser is a dialog of its own, like the ones above; the field keeps its
// value.
gboolean on_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request, GdkRectangle*,
                          gpointer) {
    webkit_color_chooser_request_cancel(request);
    return TRUE;
}

// Set once at start, by the development client only.
bool inspect_item_kept = false;

// The engine's context menu offers ways to save what is under the pointer as a file, to open it
// in a window of the engine's, and to inspect it. None of them is the client's to offer, save
// the inspector in the development client.
bool is_refused_item(WebKitContextMenuAction action) {
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT && inspect_item_kept)
        return false;
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return true;
    default:
        return false;
    }
}

} // namespace

bool trim_context_menu(WebKitContextMenu* menu) {
    // A copy of the list, as removing an item changes the menu's own.
    g_autoptr(GList) items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* item = items; item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (is_refused_item(webkit_context_menu_item_get_stock_action(entry)))
            webkit_context_menu_remove(menu, entry);
    }
    // A menu left with nothing in it is not shown at all.
    return webkit_context_menu_get_n_items(menu) == 0;
}

void keep_inspect_item() { inspect_item_kept = true; }

void remove_inspector_switches() {
    // The program reads no environment of its own; these two are the engine's, and either one
    // would let any local process drive the pages, bridge and all, through a port.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

void refuse_engine_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_signal_connect(view, "run-color-chooser", G_CALLBACK(on_color_chooser), nullptr);
    trim_context_menus_of(view);
}

} // namespace ws::gtk
