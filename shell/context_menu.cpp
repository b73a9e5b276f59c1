/*
 * Trims the context menu WebKit proposes before it is shown. The signal handler sorts each entry
 * into kept or dropped, removes the dropped ones, and suppresses the menu when nothing is kept.
 */
#include "context_menu.h"

#include <algorithm>
#include <array>
#include <vector>

namespace sonaline::shell {

namespace {

// A list of what goes, not of what stays: a stock action missing here remains in the menu.
constexpr std::array PAGE_ACTIONS{
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
};

bool is_page_action(WebKitContextMenuItem* item) {
    const auto action = webkit_context_menu_item_get_stock_action(item);
    return std::find(PAGE_ACTIONS.begin(), PAGE_ACTIONS.end(), action) != PAGE_ACTIONS.end();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removal waits until the walk is over, because taking an item out frees the list node the
    // loop is standing on.
    std::vector<WebKitContextMenuItem*> kept, dropped;
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        // No separator first, last or twice in a row once page actions are gone.
        const bool idle_separator = webkit_context_menu_item_is_separator(item) &&
                                    (kept.empty() || webkit_context_menu_item_is_separator(kept.back()));
        (is_page_action(item) || idle_separator ? dropped : kept).push_back(item);
    }
    // From Back, separator, Copy, separator, Inspect the loop keeps Copy and the second separator,
    // which is taken off here. One check is enough, as two separators in a row are never kept.
    if (!kept.empty() && webkit_context_menu_item_is_separator(kept.back())) {
        dropped.push_back(kept.back());
        kept.pop_back();
    }
    for (auto* item : dropped) webkit_context_menu_remove(menu, item);
    return kept.empty();  // TRUE: nothing left, so no menu at all
}

}  // namespace

void limit_context_menu(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace sonaline::shell
