// The release client: no developer tools at all.
#include "gtk/developer_tools.h"
#include "gtk/engine_dialogs.h"

namespace ws::gtk::developer_tools {

void prepare_process() {
    remove_inspector_switches();
}

void configure(WebKitSettings* settings) {
    webkit_settings_set_enable_developer_extras(settings, FALSE);
}

void attach(GtkWindow*) {}

LogLevel page_console_detail() {
    return LogLevel::debug;
}

} // namespace ws::gtk::developer_tools
