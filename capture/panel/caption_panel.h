// The floating caption panel: one undecorated, keep-above, sticky toplevel
// that never takes the focus, drawn as a dark rounded rectangle with the
// latest caption of each lane. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "caption_lines.h"
#include "fullscreen_stacking.h"
#include "gobject_ptr.h"
#include "panel_layout.h"

namespace sonaline::panel {

class CaptionPanel {
public:
    // The one instance, made on first use.
    static CaptionPanel& shared();

    CaptionPanel(const CaptionPanel&) = delete;
    CaptionPanel& operator=(const CaptionPanel&) = delete;

    // The whole update: hide without text or without a monitor, otherwise
    // make the window once, rebuild the labels, place and show it.
    void show(const CaptionLines& lines);

    // What is on screen: the last shown plan while the panel is shown, null
    // while it is hidden or was never made.
    const PanelPlan* shown_plan() const;
    // The panel's toplevel, null until the first update with text.
    GtkWidget* window() const { return window_; }
    // The label layouts of the shown plan, in the order of its labels.
    std::vector<PangoLayout*> label_layouts() const;

private:
    struct Label {
        GObjectPtr<PangoLayout> layout;
        Colour colour;
        Rect frame;  // inside the panel, bottom-left based
    };

    CaptionPanel() = default;
    void hide();
    void make_window();
    GdkMonitor* choose_monitor() const;
    std::optional<GdkRectangle> current_frame() const;
    PangoLayout* make_layout(LabelKind kind, std::string_view text, double width) const;

    void update_shape();

    static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
    static void on_composited_changed(GdkScreen* screen, gpointer self);
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);

    // Owned by GTK's list of toplevels; made once, only ever hidden, never destroyed.
    GtkWidget* window_ = nullptr;
    std::unique_ptr<FullscreenStacking> stacking_;
    std::vector<Label> labels_;
    std::optional<PanelPlan> plan_;
    // The panel's frame last set, in GTK's top-left screen coordinates.
    std::optional<GdkRectangle> frame_;
};

// Decodes the overlay lines text and shows it on the shared panel.
void decodeAndShow(std::string_view bytes);

}  // namespace sonaline::panel
