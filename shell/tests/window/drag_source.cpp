// A window that offers one address for dragging, as a file manager or a
// browser does, for the window tests' drops:
//
//   zarvi-drag-source <address> <x> <y>
//
// It opens at (x, y) with the title "drag source", reports the end of each
// drag on standard output ("REPORT {"step":"ended"}") and runs until killed.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSize = 160;

void give_address(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer address) {
    gchar* uris[] = {static_cast<gchar*>(address), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

void report_end(GtkWidget*, GdkDragContext*, gpointer) {
    std::fputs("REPORT {\"step\":\"ended\"}\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 4) return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), kSize, kSize);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("drag me"));
    const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
    g_signal_connect(area, "drag-data-get", G_CALLBACK(give_address), argv[1]);
    g_signal_connect(area, "drag-end", G_CALLBACK(report_end), nullptr);
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}
