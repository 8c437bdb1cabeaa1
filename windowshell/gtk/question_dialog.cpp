#include "gtk/question_dialog.h"

#include "gtk/toolkit_calls.h"

#include <string>
#include <utility>

namespace ws::gtk {
namespace {

// The label of the window a question dialog was asked over, kept on the dialog.
constexpr const char* question_parent_key = "ritmo-question-parent";

} // namespace

void ask_question(GtkWindow* parent, std::string_view parent_label,
                  const core::QuestionDialog& question, std::function<void(bool)> done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (question.level == core::DialogLevel::warning)
        type = GTK_MESSAGE_WARNING;
    else if (question.level == core::DialogLevel::error)
        type = GTK_MESSAGE_ERROR;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", question.message.c_str());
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
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            if (*callback) {
                auto answer = std::move(*callback);
                *callback = nullptr;
                answer(response == first);
            }
            destroy_toplevel(GTK_WINDOW(self));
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
    show_toplevel(GTK_WINDOW(dialog));
}

void close_questions(std::string_view label) {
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
            destroy_toplevel(GTK_WINDOW(item->data));
    }
    g_list_free_full(toplevels, g_object_unref);
}

} // namespace ws::gtk
