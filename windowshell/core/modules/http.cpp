// The http module: the page's HTTP clients and their requests, within the configured scope.
#include "core/modules/module.h"

#include "core/http_client.h"

namespace ws::core::modules {
namespace {

using nlohmann::json;

enum class Presence { required, optional };

// The `options` object, which a request must have and a client may leave out (or give as null).
Result<const json*> options_of(const Fields& fields, Presence presence) {
    const bool required = presence == Presence::required;
    const json* options = required ? fields.find("options") : fields.find_set("options");
    if (!options)
        return required ? Result<const json*>(Fields::missing_field("options"))
                        : Result<const json*>(nullptr);
    if (!options->is_object())
        return Fields::field_error(invalid_type(*options, "an object").message, "options");
    return options;
}

} // namespace

namespace http {

Status create_client(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(given, options_of(fields, Presence::optional));
    WS_TRY(client, context.http.create(*given ? **given : json::object()));
    call->resolve(*client);
    return {};
}

Status drop_client(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(client, fields.required("client", read_u32));
    call->settle(context.http.drop(*client));
    return {};
}

// Runs on the transfer thread: the request starts there, and its answer comes from there too.
Status request(const Context& context, const CallPtr& call, const Fields& fields) {
    WS_TRY(client, fields.required("client", read_u32));
    WS_TRY(options, options_of(fields, Presence::required));
    // The request is its window's page's: it is cancelled when that page goes.
    context.http.send(
        *client, **options,
        [call](Result<json> response) {
            guarded(call, [&]() -> Status {
                WS_TRY(answered, std::move(response));
                call->resolve(std::move(answered).value());
                return {};
            });
        },
        call->caller);
    return {};
}

} // namespace http
} // namespace ws::core::modules
