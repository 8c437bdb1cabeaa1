// Desktop services for pages: clipboard, question dialog, notifications, opening addresses.
#include "gtk/gtk_shell.h"

#include <libnotify/notify.h>

#include <vector>

namespace ws::gtk {
namespace {

// The programs behind the opener names, as a Linux desktop has them.
std::vector<std::string> opener_argv(const std::string& name, const std::string& address) {
    if (name == "open" || name == "start" || name == "xdg-open")
        return {"xdg-open", address};
    if (name == "gio")
        return {"gio", "open", address};
    if (name == "google chrome" || name == "chrome")
        return {"google-chrome", address};
    // Any other name is taken as the program itself, with the address as its one argument.
    return {name, address};
}

std::string message_of(const GError* err) {
    return err && err->message ? err->message : "unknown error";
}

} // namespace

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

// Returns at once, with the dialog still open. A non-empty `done` gets its answer from the
// response handler, or from the closure's release function when no response came.
void GtkShell::ask(std::string_view parent_label, const core::QuestionDialog& question,
                   std::function<void(bool)> done) {
    WindowHost* parent = find(parent_label);
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (question.level == core::DialogLevel::warning)
        type = GTK_MESSAGE_WARNING;
    else if (question.level == core::DialogLevel::error)
        type = GTK_MESSAGE_ERROR;
    // The message goes through "%s", so a percent sign in it stays plain text.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? parent->window() : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE,
        "%s", question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    // GTK's own response ids are negative. Closing the dialog by its frame gives
    // GTK_RESPONSE_DELETE_EVENT, which is not `first` and so counts as no.
    constexpr int first = 1;
    constexpr int second = 2;
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.yes_label.c_str(), first);
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.no_label.c_str(), second);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), first);
    auto* boxed = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            if (*callback) {
                // Moved out and emptied before the call, so that the release function finds
                // nothing left to answer once the dialog is gone.
                auto answer = std::move(*callback);
                *callback = nullptr;
                answer(response == first);
            }
            // A response alone does not close a GtkDialog. Destroying it also disconnects this
            // handler, which leads to the box being freed.
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        boxed,
        [](gpointer data, GClosure*) {
            // A dialog destroyed without a response (its parent closed) still answers once.
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            if (*callback)
                (*callback)(false);
            // The box is freed only here, as GLib runs this once, when it drops the closure.
            delete callback;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

Status GtkShell::notify(const core::Notification& notification) {
    const std::string& identifier = m_record.config.packaging.identifier;
    // The first notification sets libnotify up for the whole process; later ones skip this, and
    // after a failure the next call tries again.
    if (!notify_is_initted() && !notify_init(identifier.c_str()))
        return error("the notification service is not available");
    GPtr<NotifyNotification> shown = adopt(notify_notification_new(
        notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr,
        notification.icon ? notification.icon->c_str() : nullptr));
    notify_notification_set_app_name(shown.get(), identifier.c_str());
    // The hint lets the notification server match the message to the desktop file of that name.
    // The new variant is floating, and libnotify takes it over.
    notify_notification_set_hint(shown.get(), "desktop-entry",
                                 g_variant_new_string(identifier.c_str()));
    if (notification.sound)
        notify_notification_set_hint(shown.get(), "sound-name",
                                     g_variant_new_string(notification.sound->c_str()));
    g_autoptr(GError) err = nullptr;
    if (!notify_notification_show(shown.get(), &err))
        return error("failed to show the notification: " + message_of(err));
    return {};
}

Status GtkShell::open_address(const std::string& address,
                              const std::optional<std::string>& program) {
    g_autoptr(GError) err = nullptr;
    // Without a program, the desktop's default handler for the address's scheme opens it.
    if (!program) {
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err))
            return error(message_of(err));
        return {};
    }
    // An argument vector, never a shell command line: the address stays one argument.
    std::vector<std::string> args = opener_argv(*program, address);
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // The spawn call finds the end of the vector by this null.
    argv.push_back(nullptr);
    // Success means that the program was started, not that it opened the address; a name not found
    // on PATH ends up as an error here.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                       nullptr, nullptr, &err))
        return error(message_of(err));
    return {};
}

} // namespace ws::gtk
