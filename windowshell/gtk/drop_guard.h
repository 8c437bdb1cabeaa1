// The guard each backend puts between a window's view and what is dragged onto it
// (gtk/engine_guards.h on GTK 3, gtk4/gtk4_engine_guards.h on GTK 4), as the shared views see it.
#pragma once

#include "gtk/engine_api.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ws::gtk {

// Where a window takes file drops, the paths of the local files dropped onto it.
using FileDropReport = std::function<void(std::vector<std::string> paths)>;

// Guards the view for as long as it lives: nothing dropped onto it navigates the page or runs in
// it. Without a report the window takes no file drops. `holder` is the box the view is in.
class ViewDropGuard {
public:
    virtual ~ViewDropGuard() = default;
};
std::unique_ptr<ViewDropGuard> guard_drops(GtkBox* holder, WebKitWebView* view,
                                           FileDropReport report);

} // namespace ws::gtk
