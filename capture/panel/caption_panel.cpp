#include "caption_panel.h"

#include "caption_text.h"
#include "panel_shape.h"

#include <cmath>
#include <cstring>
#include <string>

namespace sonaline::panel {

namespace {

constexpr Colour BACKGROUND{0.13, 0.13, 0.14, 0.94};
constexpr Colour WHITE{1.0, 1.0, 1.0, 1.0};
constexpr const char* MAIN_WINDOW_TITLE = "Sonaline";

struct Font {
    double size;  // in pixels, the unit of the layout constants
    PangoWeight weight;
};

Font font_of(LabelKind kind) {
    switch (kind) {
        case LabelKind::translation: return {19, PANGO_WEIGHT_MEDIUM};
        case LabelKind::text: return {22, PANGO_WEIGHT_MEDIUM};
        case LabelKind::source: return {11, PANGO_WEIGHT_BOLD};
    }
    return {22, PANGO_WEIGHT_MEDIUM};
}

GdkRectangle to_pixels(const Rect& rect) {
    return {static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
            static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height))};
}

Rect from_pixels(const GdkRectangle& rect) { return {double(rect.x), double(rect.y), double(rect.width), double(rect.height)}; }

GdkMonitor* monitor_of(GdkDisplay* display, GtkWidget* window) {
    if (!window || !gtk_widget_get_realized(window)) return nullptr;
    return gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
}

GtkWidget* main_window() {
    const ListPtr toplevels(gtk_window_list_toplevels());
    for (GList* item = toplevels.get(); item; item = item->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title && std::strcmp(title, MAIN_WINDOW_TITLE) == 0) return GTK_WIDGET(item->data);
    }
    return nullptr;
}

}  // namespace

CaptionPanel& CaptionPanel::shared() {
    static CaptionPanel instance;
    return instance;
}

const PanelPlan* CaptionPanel::shown_plan() const {
    if (!window_ || !gtk_widget_get_visible(window_) || !plan_) return nullptr;
    return &*plan_;
}

std::vector<PangoLayout*> CaptionPanel::label_layouts() const {
    std::vector<PangoLayout*> layouts;
    for (const auto& label : labels_) layouts.push_back(label.layout.get());
    return layouts;
}

void CaptionPanel::hide() {
    // The labels stay as they are until the next shown update replaces them.
    if (!window_) return;
    // Where the panel is now, a drag since the last update included: once it
    // is unmapped the server no longer says, and it is to come back there.
    frame_ = current_frame();
    gtk_widget_hide(window_);
}

GdkMonitor* CaptionPanel::choose_monitor() const {
    // No display at all (GTK never started) counts as no monitor.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    if (GdkMonitor* monitor = monitor_of(display, window_)) return monitor;
    if (GdkMonitor* monitor = monitor_of(display, main_window())) return monitor;
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) return monitor;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

std::optional<GdkRectangle> CaptionPanel::current_frame() const {
    if (!frame_ || !gtk_widget_get_mapped(window_)) return frame_;
    // Asked of the X server, size first: once it has the size last set, the
    // window manager has carried out that request (it moves and resizes in
    // one step), and the position is the window's own, a drag included. A
    // different size means the request is still on its way; its frame holds.
    GdkWindow* window = gtk_widget_get_window(window_);
    int x = 0, y = 0, width = 0, height = 0;
    gdk_window_get_geometry(window, nullptr, nullptr, &width, &height);
    if (width != frame_->width || height != frame_->height) return frame_;
    gdk_window_get_origin(window, &x, &y);
    return GdkRectangle{x, y, width, height};
}

void CaptionPanel::make_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, "Sonaline CC");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    // Showing or clicking the panel must leave the focus with the user's application.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    // Positions name the window itself, not a frame the window manager may add,
    // so what is set and what the server reports are the same rectangle.
    gtk_window_set_gravity(window, GDK_GRAVITY_STATIC);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
        gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
    g_signal_connect(gtk_widget_get_screen(window_), "composited-changed", G_CALLBACK(on_composited_changed), this);
    stacking_ = std::make_unique<FullscreenStacking>(window_);
}

PangoLayout* CaptionPanel::make_layout(LabelKind kind, std::string_view text, double width) const {
    PangoLayout* layout = gtk_widget_create_pango_layout(window_, nullptr);
    const Font font = font_of(kind);
    const FontDescriptionPtr description(pango_font_description_from_string("Sans"));
    pango_font_description_set_absolute_size(description.get(), font.size * PANGO_SCALE);
    pango_font_description_set_weight(description.get(), font.weight);
    pango_layout_set_font_description(layout, description.get());
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_height(layout, -MAX_LABEL_LINES);  // negative: a limit in lines
    const std::string shown = label_text(text);
    pango_layout_set_text(layout, shown.data(), static_cast<int>(shown.size()));
    return layout;
}

void CaptionPanel::show(const CaptionLines& lines) {
    if (!has_visible_text(lines)) return hide();
    GdkMonitor* monitor = choose_monitor();
    if (!monitor) return hide();
    GdkRectangle workarea;
    gdk_monitor_get_workarea(monitor, &workarea);
    const Rect visible = flip(from_pixels(workarea));

    const bool existed = window_ != nullptr;
    if (!existed) make_window();

    // Each label is measured once; its layout is kept for drawing.
    std::vector<GObjectPtr<PangoLayout>> layouts;
    const MeasureLabel measure = [&](LabelKind kind, std::string_view text, double width) {
        layouts.emplace_back(make_layout(kind, text, width));
        int w = 0, h = 0;
        pango_layout_get_size(layouts.back().get(), &w, &h);
        return double(h) / PANGO_SCALE;
    };
    std::optional<Point> previous;
    if (existed) {
        if (const auto frame = current_frame()) {
            const Rect old = flip(from_pixels(*frame));
            previous = Point{old.x, old.y};
        }
    }
    auto plan = plan_panel(lines, measure, visible, previous);
    if (!plan) return hide();

    labels_.clear();
    for (std::size_t i = 0; i < plan->labels.size(); ++i) {
        const auto& planned = plan->labels[i];
        const Colour colour = planned.kind == LabelKind::text ? WHITE : lane_style(planned.lane).colour;
        labels_.push_back({std::move(layouts[i]), colour, planned.frame});
    }
    plan_ = std::move(plan);

    const GdkRectangle frame = to_pixels(flip(plan_->frame));
    frame_ = frame;
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_move(window, frame.x, frame.y);
    gtk_window_resize(window, frame.width, frame.height);
    gtk_widget_queue_draw(window_);
    if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
    // Minimised along with a full-screen window it was transient for.
    if (gdk_window_get_state(gtk_widget_get_window(window_)) & GDK_WINDOW_STATE_ICONIFIED)
        gtk_window_deiconify(window);
    stacking_->follow_active_window();
}

gboolean CaptionPanel::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const auto* self = static_cast<const CaptionPanel*>(data);
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    rounded_rectangle(cr, width, height, CORNER_RADIUS);
    cairo_set_source_rgba(cr, BACKGROUND.red, BACKGROUND.green, BACKGROUND.blue, BACKGROUND.alpha);
    cairo_fill(cr);
    for (const auto& label : self->labels_) {
        // Label frames are measured from the panel's bottom edge; labels that
        // end up above the top edge (content taller than the screen) are cut.
        cairo_move_to(cr, label.frame.x, height - (label.frame.y + label.frame.height));
        cairo_set_source_rgba(cr, label.colour.red, label.colour.green, label.colour.blue, label.colour.alpha);
        pango_cairo_show_layout(cr, label.layout.get());
    }
    return TRUE;
}

void CaptionPanel::update_shape() {
    // With a compositing manager the corners are transparent; without one the
    // server shows the alpha window's transparent pixels as black, so the
    // window itself is cut to the outline.
    if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
        gtk_widget_shape_combine_region(window_, nullptr);
        return;
    }
    const RegionPtr shape = rounded_region(gtk_widget_get_allocated_width(window_),
                                           gtk_widget_get_allocated_height(window_), CORNER_RADIUS);
    gtk_widget_shape_combine_region(window_, shape.get());
}

void CaptionPanel::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
    static_cast<CaptionPanel*>(self)->update_shape();
}

void CaptionPanel::on_composited_changed(GdkScreen*, gpointer self) { static_cast<CaptionPanel*>(self)->update_shape(); }

gboolean CaptionPanel::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    // A press anywhere drags the panel; the text is never selected.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<int>(event->button), static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
    return TRUE;
}

gboolean CaptionPanel::on_delete(GtkWidget*, GdkEvent*, gpointer) {
    // The panel lives as long as the process; it is hidden, never closed.
    return TRUE;
}

void decodeAndShow(std::string_view bytes) { CaptionPanel::shared().show(decode_caption_lines(bytes)); }

}  // namespace sonaline::panel
