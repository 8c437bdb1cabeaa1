// The constant values handed to the window shell at start.
#pragma once

#include "windowshell/asset_table.h"
#include "windowshell/scopes.h"
#include "windowshell/semver.h"
#include "windowshell/window_description.h"

#include <optional>
#include <string>
#include <vector>

namespace ws {

// The version here is plain text that nothing in the struct validates, unlike the parsed one in
// AppIdentity; no code here keeps the two equal.
struct ProductSection {
    std::string product_name;
    std::string version;
};

struct MacOsPackaging {
    std::optional<std::string> minimum_system_version;
    std::vector<std::string> frameworks;
    std::optional<std::string> exception_domain;
    std::optional<std::string> license_file;
    std::optional<std::string> signing_identity;
    std::optional<std::string> provider_short_name;
    std::optional<std::string> entitlements;
};

struct LinuxPackaging {
    std::vector<std::string> deb_depends;
    std::vector<std::string> extra_files;
    std::optional<std::string> desktop_template;
    bool appimage_bundle_media_framework = false;
};

struct PackagingSettings {
    bool active = false;
    std::vector<std::string> targets; // empty: every kind the packaging step offers
    // Stored apart from `targets`, not derived from it: the defaults, true and an empty list,
    // agree, so code that fills the list has to set this flag as well.
    bool all_targets = true;
    std::string identifier;
    std::optional<std::string> publisher;
    std::vector<std::string> icons;
    std::vector<std::string> resources;
    std::optional<std::string> copyright;
    std::optional<std::string> category;
    std::optional<std::string> short_description;
    std::optional<std::string> long_description;
    std::vector<std::string> external_binaries;
    MacOsPackaging macos;
    // GCC and Clang predefine `linux` as the macro 1 in their GNU dialects on Linux, so this
    // member name compiles there only in a strict mode such as -std=c++20.
    LinuxPackaging linux;
};

// The optional fields tell "not set" from an empty text; the two front-end strings cannot.
struct BuildSettings {
    std::string front_end_dir;
    std::string dev_front_end;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::vector<std::string> features;
    std::optional<std::string> runner;
    bool global_bridge_object = false;
};

// Admits remote pages to the bridge (see the access gate).
struct RemoteDomainRule {
    std::string domain;
    std::vector<std::string> windows;
    std::vector<std::string> extensions;
    std::optional<std::string> scheme;
    bool enable_modules = false;
};

// An unset policy differs from one set to empty text, so test the optional before its content.
struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool isolation_pattern = false;
    std::vector<RemoteDomainRule> remote_domain_access;
};

struct UpdaterSettings {
    bool active = false;
    std::vector<std::string> endpoints;
    std::string public_key;
};

struct ConfigRecord {
    ProductSection product;
    // Each default-constructed description is labelled "main", so a second entry needs its own
    // label to be told apart.
    std::vector<WindowDescription> windows;
    PackagingSettings packaging;
    HttpScope http_scope;
    FileScope file_scope;
    SecuritySettings security;
    UpdaterSettings updater;
    bool has_tray = false;
    bool has_cli_schema = false;
    bool private_interfaces = false;
    BuildSettings build;
    std::vector<std::string> plugins;
};

struct AppIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
};

// Has no default constructor, because LinkPattern has none: compile the pattern and handle its
// failure before building the record.
struct StartRecord {
    ConfigRecord config;
    AppIdentity identity;
    // Only a view: copying or moving the record leaves the entries where they are, so their array
    // must outlive every copy.
    AssetTable assets;
    // The icon flags carry presence only, no image data.
    bool has_window_icon = false;
    bool has_app_icon = false;
    bool has_tray_icon = false;
    LinkPattern link_pattern;
    std::vector<std::string> runnable_programs; // programs that may be run: none here
};

} // namespace ws
