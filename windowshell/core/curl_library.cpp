/*
 * Loads libcurl at run time and fills a table of its functions for the rest of the program to call
 * through. curl_library runs load once and keeps its result; load opens the library, looks up
 * every function, and only when none is missing starts libcurl. Each failure comes back as an
 * error text saying which step went wrong.
 */
#include "core/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace ws::core {
namespace {

constexpr const char* curl_soname = "libcurl.so.4";

// Function is deduced from the table field, so the cast takes the type that curl's own header
// declares. A failed lookup leaves the field null, and missing keeps only the first name that
// failed.
template <typename Function>
bool resolve(void* library, const char* name, Function& out, std::string& missing) {
    out = reinterpret_cast<Function>(dlsym(library, name));
    if (!out && missing.empty())
        missing = name;
    return out != nullptr;
}

Result<const CurlLibrary*> load() {
    // Kept for the life of the process, like every loaded library.
    void* library = dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror may return null, and building a string from null is undefined, so the library
        // name stands in.
        const char* why = dlerror();
        return error(std::string("cannot load libcurl: ") + (why ? why : curl_soname));
    }
    // Static because the returned pointer refers to it long after load has ended.
    static CurlLibrary api{};
    std::string missing;
    // The results are ignored here; a failure shows in missing, which is checked once after the
    // last lookup and before any function is called.
    resolve(library, "curl_global_init", api.global_init, missing);
    resolve(library, "curl_easy_init", api.easy_init, missing);
    resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing);
    resolve(library, "curl_easy_reset", api.easy_reset, missing);
    resolve(library, "curl_easy_setopt", api.easy_setopt, missing);
    resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing);
    resolve(library, "curl_easy_perform", api.easy_perform, missing);
    resolve(library, "curl_easy_strerror", api.easy_strerror, missing);
    resolve(library, "curl_slist_append", api.slist_append, missing);
    resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
    resolve(library, "curl_mime_init", api.mime_init, missing);
    resolve(library, "curl_mime_free", api.mime_free, missing);
    resolve(library, "curl_mime_addpart", api.mime_addpart, missing);
    resolve(library, "curl_mime_name", api.mime_name, missing);
    resolve(library, "curl_mime_type", api.mime_type, missing);
    resolve(library, "curl_mime_filename", api.mime_filename, missing);
    resolve(library, "curl_mime_filedata", api.mime_filedata, missing);
    resolve(library, "curl_mime_data", api.mime_data, missing);
    resolve(library, "curl_url", api.url, missing);
    resolve(library, "curl_url_cleanup", api.url_cleanup, missing);
    resolve(library, "curl_url_set", api.url_set, missing);
    resolve(library, "curl_url_get", api.url_get, missing);
    resolve(library, "curl_free", api.free, missing);
    if (!missing.empty())
        return error("cannot load libcurl: " + std::string(curl_soname) + " lacks " + missing);
    // Must come before any other call into the library, and only once.
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return error(std::string("cannot start libcurl: ") + api.easy_strerror(code));
    return &api;
}

} // namespace

// A failure is kept as well: later calls get the same error, and loading is not tried again until
// the process restarts.
const Result<const CurlLibrary*>& curl_library() {
    // Initialised exactly once, even when several workers arrive at the same time.
    static const Result<const CurlLibrary*> library = load();
    return library;
}

} // namespace ws::core
