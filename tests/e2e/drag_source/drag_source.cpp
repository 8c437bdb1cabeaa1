// Another application's window to drag from, as a browser or a file manager would be: a square
// at a given place that offers the given data in the given types, and says on its output what
// happens to the drag ("ready", "begin", "action N", "failed N", "end").
//
//   e2e_drag_source X Y TYPE=DATA...
//
// The test moves the pointer with XTest; this program only answers the X server.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Offer {
    std::string type;
    std::string data;
};

std::vector<Offer> offers;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint,
                 gpointer) {
    if (info >= offers.size())
        return;
    const Offer& offer = offers[info];
    GdkAtom target = gtk_selection_data_get_target(selection);
    if (gtk_targets_include_text(&target, 1)) {
        gtk_selection_data_set_text(selection, offer.data.c_str(), -1);
        return;
    }
    gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(offer.data.data()),
                           static_cast<gint>(offer.data.size()));
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
    say("action " + std::to_string(static_cast<int>(action)));
}

void on_begin(GtkWidget*, GdkDragContext* drag, gpointer) {
    g_signal_connect(drag, "action-changed", G_CALLBACK(on_action_changed), nullptr);
    say("begin");
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    say("failed " + std::to_string(static_cast<int>(result)));
    return TRUE; // no animation back to the source
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
    say("end");
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    say("ready");
    return FALSE;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s X Y TYPE=DATA...\n", argv[0]);
        return 2;
    }
    std::vector<GtkTargetEntry> targets;
    for (int i = 3; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (!equals) {
            std::fprintf(stderr, "not TYPE=DATA: %s\n", argv[i]);
            return 2;
        }
        offers.push_back({std::string(argv[i], static_cast<size_t>(equals - argv[i])), equals + 1});
    }
    for (size_t i = 0; i < offers.size(); ++i)
        targets.push_back({const_cast<gchar*>(offers[i].type.c_str()), 0, static_cast<guint>(i)});

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_drag_source_set(
        area, GDK_BUTTON1_MASK, targets.data(), static_cast<gint>(targets.size()),
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
    g_signal_connect(area, "drag-begin", G_CALLBACK(on_begin), nullptr);
    g_signal_connect(area, "drag-failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_end), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
