// Desktop services for pages: clipboard, question dialog, notifications, opening addresses.
#include "gtk/desktop_services.h"
#include "gtk/gtk_shell.h"

namespace ws::gtk {

Status GtkShell::clipboard_write_text(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
}

void GtkShell::clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The UTF-8 target first: GTK's text request rewrites line ends, and the page is owed the
    // text as it was written. Other owners' text goes through GTK's conversions.
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("UTF8_STRING"),
        [](GtkClipboard* clipboard, GtkSelectionData* data, gpointer boxed) {
            auto* callback = static_cast<Done*>(boxed);
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            const auto* bytes =
                data ? reinterpret_cast<const char*>(gtk_selection_data_get_data(data)) : nullptr;
            if (length >= 0 && bytes && g_utf8_validate(bytes, length, nullptr)) {
                (*callback)(std::string(bytes, static_cast<std::size_t>(length)));
                delete callback;
                return;
            }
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

namespace {
// The label of the window a question dialog was asked over, kept on the dialog.
constexpr const char* question_parent_key = "ritmo-question-parent";
} // namespace

void GtkShell::ask(std::string_view parent_label, std::uint64_t,
                   const core::QuestionDialog& question, std::function<void(bool)> done) {
    WindowHost* parent = find(parent_label);
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (question.level == core::DialogLevel::warning)
        type = GTK_MESSAGE_WARNING;
    else if (question.level == core::DialogLevel::error)
        type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? parent->window() : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, GTK_BUTTONS_NONE,
        "%s", question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    constexpr int first = 1;
    constexpr int second = 2;
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.yes_label.c_str(), first);
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.no_label.c_str(), second);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), first);
    g_object_set_data_full(G_OBJECT(dialog), question_parent_key,
                           g_strndup(parent_label.data(), parent_label.size()), g_free);
    auto* boxed = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            if (*callback) {
                auto answer = std::move(*callback);
                *callback = nullptr;
                answer(response == first);
            }
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        boxed,
        [](gpointer data, GClosure*) {
            // A dialog destroyed without a response (its parent closed) still answers once.
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            if (*callback)
                (*callback)(false);
            delete callback;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void GtkShell::close_questions(std::string_view label) {
    // The list holds no references of its own, and destroying one window may end others.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        g_object_ref(item->data);
    for (GList* item = toplevels; item; item = item->next) {
        const auto* parent =
            static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), question_parent_key));
        // Destroyed without a response, the dialog answers its callback, which the session
        // no longer listens to.
        if (parent && label == parent)
            gtk_widget_destroy(GTK_WIDGET(item->data));
    }
    g_list_free_full(toplevels, g_object_unref);
}

void GtkShell::notify(const core::Notification& notification, std::function<void(Status)> done,
                      std::function<void()> clicked) {
    m_notifier.notify(notification, std::move(done), std::move(clicked));
}

Status GtkShell::open_address(const std::string& address,
                              const std::optional<std::string>& program) {
    return open_on_desktop(address, program);
}

} // namespace ws::gtk
