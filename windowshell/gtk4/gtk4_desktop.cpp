// Desktop services for pages on GTK 4: clipboard and question dialog; notifications and opening
// addresses are the backends' shared ones.
#include "gtk/desktop_services.h"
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

namespace {
// The label of the window a question dialog was asked over, kept on the dialog.
constexpr const char* question_parent_key = "ritmo-question-parent";
} // namespace

void Gtk4Shell::ask(std::string_view parent_label, std::uint64_t,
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
            gtk_window_destroy(GTK_WINDOW(self));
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
    gtk_window_present(GTK_WINDOW(dialog));
}

void Gtk4Shell::close_questions(std::string_view label) {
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
            gtk_window_destroy(GTK_WINDOW(item->data));
    }
    g_list_free_full(toplevels, g_object_unref);
}

void Gtk4Shell::notify(const core::Notification& notification, std::function<void(Status)> done,
                       std::function<void()> clicked) {
    m_notifier.notify(notification, std::move(done), std::move(clicked));
}

Status Gtk4Shell::open_address(const std::string& address,
                               const std::optional<std::string>& program) {
    return gtk::open_on_desktop(address, program);
}

} // namespace ws::gtk4
