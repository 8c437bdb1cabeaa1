/*
 * Assembles the client's fixed settings into one start record for the window shell. Small builders
 * each fill one section from constants, while the assembling function first parses the texts that
 * can fail: version, HTTP patterns, then link pattern. The first failure returns at once with an
 * error, so a caller gets either a complete record or none. Parsed values are then moved into the
 * record.
 */
#include "start_record.h"

#include "embedded_assets.h"
#include "service_settings.h"

namespace ritmo {

ws::WindowDescription loader_window() {
    ws::WindowDescription w;
    w.label = "loader";
    // Relative, so the page is named by its file within the front end and not by a host.
    w.address = ws::WindowAddress::relative("loader.html");
    w.center = true;
    w.width = 300;
    w.height = 300;
    w.resizable = false;
    w.maximizable = false;
    w.minimizable = false;
    w.closable = true;
    w.title = product_name;
    // The window is created hidden; nothing in this description makes it appear.
    w.visible = false;
    return w;
}

namespace {

ws::PackagingSettings packaging() {
    ws::PackagingSettings p;
    p.active = true;
    p.all_targets = true;
    p.identifier = bundle_identifier;
    p.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    p.macos.minimum_system_version = "10.13";
    return p;
}

ws::BuildSettings build_settings() {
    ws::BuildSettings b;
    b.front_end_dir = "../src";
    b.dev_front_end = "../src";
    b.global_bridge_object = true;
    return b;
}

ws::SecuritySettings security() {
    ws::SecuritySettings s;
    // Both policies are left unset, so the configuration names no content security policy for
    // either kind of build.
    s.csp = std::nullopt;
    s.dev_csp = std::nullopt;
    s.freeze_prototype = false;
    s.isolation_pattern = false;
    // Host, window label and scheme must all match: the service host over https in `main` gets the
    // bridge, but the same page in a window labelled `other` is refused. The empty extension list
    // keeps extension calls refused even for a page that matches.
    s.remote_domain_access.push_back(ws::RemoteDomainRule{
        .domain = service_host,
        .windows = {"main"},
        .extensions = {},
        // The player is only ever served over https. Over plain http anyone on the network
        // path could answer for the service host and would get every right of the bridge.
        .scheme = "https",
        .enable_modules = true,
    });
    return s;
}

} // namespace

ws::Result<ws::StartRecord> build_start_record() {
    auto version = ws::parse_semver(version_text);
    if (!version)
        return ws::error(std::string("version \"") + version_text + "\": " + version.message());

    ws::HttpScope http;
    for (const char* text : http_patterns) {
        auto pattern = ws::GlobPattern::parse(text);
        if (!pattern)
            return ws::error(std::string("HTTP pattern \"") + text + "\": " + pattern.message());
        // Keeps the order of `http_patterns`, https before http; the scope fuzz target checks the
        // two entries by position and stops if they are swapped.
        http.allowed.push_back(std::move(pattern).value());
    }

    auto links = ws::LinkPattern::compile(link_pattern);
    if (!links)
        return ws::error(std::string("link-opening pattern: ") + links.message());

    ws::ConfigRecord config;
    // The product entry keeps the version as text, while the identity below takes the parsed form
    // of the same constant.
    config.product = {product_name, version_text};
    config.windows = {loader_window()};
    config.packaging = packaging();
    config.http_scope = std::move(http);
    config.file_scope = ws::FileScope{};
    config.security = security();
    // The updater is switched off and has no endpoints to ask.
    config.updater = ws::UpdaterSettings{.active = false, .endpoints = {}, .public_key = ""};
    config.has_tray = false;
    config.has_cli_schema = false;
    config.private_interfaces = false;
    config.build = build_settings();

    // `config`, `version` and `links` are moved from here, so nothing may read them afterwards.
    // The empty `runnable_programs` list names no program that could be started.
    return ws::StartRecord{
        .config = std::move(config),
        .identity = {product_name, std::move(version).value(), product_name, product_name},
        .assets = embedded_assets(),
        .has_window_icon = false,
        .has_app_icon = false,
        .has_tray_icon = false,
        .link_pattern = std::move(links).value(),
        .runnable_programs = {},
    };
}

} // namespace ritmo
