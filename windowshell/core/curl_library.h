// libcurl, loaded when the first HTTP request needs it. Linked into the program, it and the
// thirteen libraries it brings along (TLS, LDAP, Kerberos and more) cost every start time in
// the dynamic loader, while most runs never send a request through the bridge.
#pragma once

#include "windowshell/result.h"

#include <curl/curl.h>

namespace ws::core {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_free) mime_free;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_filedata) mime_filedata;
    decltype(&::curl_mime_data) mime_data;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// The library, loaded and globally initialised on the first call (thread-safe), or why it
// could not be.
const Result<const CurlLibrary*>& curl_library();

// The loaded library; only after curl_library() has succeeded.
inline const CurlLibrary& libcurl() { return *curl_library().value(); }

} // namespace ws::core
