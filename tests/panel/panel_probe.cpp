// A small GTK program that holds the floating panel for the display tests: a
// focusable main window titled "Sonaline" stands in for the program's window,
// and commands read from standard input by a thread of their own drive the
// panel through show_overlay, the way the core's threads do.
//
//   show <overlay lines text>   show_overlay with the text
//   report                      one JSON line with the panel's state, written
//                               after every update sent before it was applied
//   quit                        ends the program (end of input does too)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "capture.h"
#include "caption_panel.h"
#include "main_queue.h"

namespace {

using namespace sonaline::panel;

unsigned long xid_of(GtkWidget* widget) {
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    return window ? gdk_x11_window_get_xid(window) : 0;
}

const char* kind_name(LabelKind kind) {
    switch (kind) {
        case LabelKind::translation: return "translation";
        case LabelKind::text: return "text";
        case LabelKind::source: return "source";
    }
    return "?";
}

void print_line(const nlohmann::json& line) {
    std::cout << line.dump() << std::endl;
}

void report() {
    auto& panel = CaptionPanel::shared();
    nlohmann::json state{{"xid", xid_of(panel.window())}, {"visible", panel.shown_plan() != nullptr}};
    if (panel.window()) state["composited"] = bool(gdk_screen_is_composited(gtk_widget_get_screen(panel.window())));
    if (const PanelPlan* plan = panel.shown_plan()) {
        const Rect frame = flip(plan->frame);
        state["frame"] = {frame.x, frame.y, frame.width, frame.height};
        const auto layouts = panel.label_layouts();
        nlohmann::json labels = nlohmann::json::array();
        for (std::size_t i = 0; i < plan->labels.size(); ++i) {
            const auto& label = plan->labels[i];
            labels.push_back({{"lane", label.lane},
                              {"kind", kind_name(label.kind)},
                              {"y", label.frame.y},
                              {"height", label.frame.height},
                              {"lines", pango_layout_get_line_count(layouts[i])},
                              {"text", pango_layout_get_text(layouts[i])},
                              {"ellipsized", bool(pango_layout_is_ellipsized(layouts[i]))}});
        }
        state["labels"] = labels;
    }
    print_line(state);
}

void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("show ", 0) == 0) {
            show_overlay(line.c_str() + 5);
        } else if (line == "report") {
            post_to_main(report);
        } else if (line == "quit") {
            break;
        }
    }
    post_to_main(gtk_main_quit);
}

gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    print_line({{"ready", xid_of(widget)}});
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), "Sonaline");
    gtk_window_set_default_size(GTK_WINDOW(main_window), 1200, 760);
    gtk_window_move(GTK_WINDOW(main_window), 0, 0);
    gtk_widget_add_events(main_window, GDK_STRUCTURE_MASK);
    g_signal_connect(main_window, "map-event", G_CALLBACK(on_mapped), nullptr);
    gtk_widget_show_all(main_window);
    std::thread reader(read_commands);
    gtk_main();
    reader.join();
    gtk_widget_destroy(main_window);
    return 0;
}
