// A process-wide GIO without a network: every host name fails to resolve and every proxy
// lookup fails, so a connection libsoup tries fails at once, before any socket is opened, for
// names and IP addresses alike, with no resolver threads and no waiting.
#pragma once

#include <gio/gio.h>

#include <string_view>

namespace ritmo::fuzz {

// Every connection attempt fails with a message that holds this text.
inline constexpr const char* no_network_text = "the fuzz harness has no network";

namespace no_network_detail {

// The parent instance must stay the first member: GObject handles a pointer to this struct as a
// GResolver, and the size given at registration must cover it. The class struct and the proxy pair
// below follow the same rule.
struct NoResolver {
    GResolver parent;
};
struct NoResolverClass {
    GResolverClass parent_class;
};
// Derives from plain GObject because GProxyResolver is an interface, not a class; no_proxy_type()
// attaches it.
struct NoProxy {
    GObject parent;
};
struct NoProxyClass {
    GObjectClass parent_class;
};

// Makes a new error for each call because its callers give it away: g_propagate_error and
// g_task_report_error both take ownership, so a shared one would be freed twice.
inline GError* refusal(GQuark domain, int code) {
    return g_error_new(domain, code, "%s", no_network_text);
}

inline GList* lookup_by_name(GResolver*, const gchar*, GCancellable*, GError** error) {
    g_propagate_error(error, refusal(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND));
    return nullptr;
}

// The flags choose between address families, which makes no difference to a lookup that fails for
// every name.
inline GList* lookup_by_name_with_flags(GResolver*, const gchar*, GResolverNameLookupFlags,
                                        GCancellable*, GError** error) {
    g_propagate_error(error, refusal(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND));
    return nullptr;
}

// The error goes into a finished task whose callback runs later from the caller's main context,
// not inside this call, as callers of an async GIO function expect.
inline void lookup_by_name_async(GResolver* resolver, const gchar*, GCancellable*,
                                 GAsyncReadyCallback callback, gpointer data) {
    g_task_report_error(resolver, callback, data, nullptr,
                        refusal(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND));
}

inline void lookup_by_name_with_flags_async(GResolver* resolver, const gchar*,
                                            GResolverNameLookupFlags, GCancellable*,
                                            GAsyncReadyCallback callback, gpointer data) {
    g_task_report_error(resolver, callback, data, nullptr,
                        refusal(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND));
}

// The tasks made above carry only an error, so this hands that error over and returns null.
inline GList* lookup_by_name_finish(GResolver*, GAsyncResult* result, GError** error) {
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// GIO asks this while choosing the default proxy resolver and passes over one that answers FALSE.
inline gboolean proxy_supported(GProxyResolver*) { return TRUE; }

// This is what stops an address written as an IP: GResolver converts such a text itself without
// calling the lookups above, whereas a socket client with proxies enabled asks here first.
inline gchar** proxy_lookup(GProxyResolver*, const gchar*, GCancellable*, GError** error) {
    g_propagate_error(error, refusal(G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE));
    return nullptr;
}

inline void proxy_lookup_async(GProxyResolver* resolver, const gchar*, GCancellable*,
                               GAsyncReadyCallback callback, gpointer data) {
    g_task_report_error(resolver, callback, data, nullptr,
                        refusal(G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE));
}

inline gchar** proxy_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

inline void no_proxy_interface_init(GProxyResolverInterface* iface) {
    iface->is_supported = proxy_supported;
    iface->lookup = proxy_lookup;
    iface->lookup_async = proxy_lookup_async;
    iface->lookup_finish = proxy_lookup_finish;
}

// A slot left out would keep GResolver's own behaviour, so the plain and the with-flags lookups
// are both replaced. One finish function serves both, as their tasks are alike.
inline void no_resolver_class_init(gpointer klass, gpointer) {
    auto* resolver = G_RESOLVER_CLASS(klass);
    resolver->lookup_by_name = lookup_by_name;
    resolver->lookup_by_name_async = lookup_by_name_async;
    resolver->lookup_by_name_finish = lookup_by_name_finish;
    resolver->lookup_by_name_with_flags = lookup_by_name_with_flags;
    resolver->lookup_by_name_with_flags_async = lookup_by_name_with_flags_async;
    resolver->lookup_by_name_with_flags_finish = lookup_by_name_finish;
}

// A type name can be registered only once per process, which the static local ensures.
inline GType no_resolver_type() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_RESOLVER, "RitmoFuzzNoResolver", sizeof(NoResolverClass), no_resolver_class_init,
        sizeof(NoResolver), nullptr, GTypeFlags{});
    return type;
}

inline GType no_proxy_type() {
    static const GType type = [] {
        const GType made = g_type_register_static_simple(
            G_TYPE_OBJECT, "RitmoFuzzNoProxy", sizeof(NoProxyClass), nullptr, sizeof(NoProxy),
            nullptr, GTypeFlags{});
        const GInterfaceInfo info{
            reinterpret_cast<GInterfaceInitFunc>(no_proxy_interface_init), nullptr, nullptr};
        // Added before the type is handed out, so no instance can exist without the interface.
        g_type_add_interface_static(made, G_TYPE_PROXY_RESOLVER, &info);
        return made;
    }();
    return type;
}

} // namespace no_network_detail

// Installs both before anything in the process has asked GIO for a resolver or a proxy
// resolver; false when the defaults are not these.
inline bool install_no_network() {
    using namespace no_network_detail;
    constexpr const char* name = "ritmo-fuzz-no-network";
    // Implementing an extension point that is not registered fails, so this comes first;
    // registering a known one again just returns it.
    g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, no_proxy_type(), name,
                                   G_MAXINT);
    // GIO tries the implementation named here before going by priority; TRUE replaces an inherited
    // value.
    g_setenv("GIO_USE_PROXY_RESOLVER", name, TRUE);
    GResolver* resolver = G_RESOLVER(g_object_new(no_resolver_type(), nullptr));
    // The default keeps its own reference, so the one from g_object_new is dropped next.
    g_resolver_set_default(resolver);
    g_object_unref(resolver);

    GResolver* current = g_resolver_get_default();
    const bool resolver_ours = G_TYPE_CHECK_INSTANCE_TYPE(current, no_resolver_type());
    g_object_unref(current);
    // Unlike g_resolver_get_default, this getter only lends its object, so there is nothing to
    // unref.
    return resolver_ours &&
           G_TYPE_CHECK_INSTANCE_TYPE(g_proxy_resolver_get_default(), no_proxy_type());
}

} // namespace ritmo::fuzz
