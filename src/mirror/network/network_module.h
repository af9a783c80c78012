#pragma once
// The boundary between the program and its network module, a shared library
// loaded on the first request (see mirror/http_client.cpp). libcurl and what
// it pulls in (OpenSSL, GnuTLS, Kerberos, LDAP, libssh2, ...) are about thirty
// libraries: linking them into the program made start-up pay for loading and
// relocating them, and for GnuTLS's own set-up, before the window could show.
//
// Both sides are built together from these headers, so C++ types cross the
// boundary as they are; failures cross as values, not as exceptions.

#include <string>
#include <vector>

#include "mirror/mirror_config.h"

namespace pixiv::network {

struct get_result {
    bool answered = false; // false: no answer at all (what http_error reports)
    long status = 0;
    std::string body;
    std::string failure; // why there was no answer
};

using get_function = get_result (*)(const std::string& url, const std::vector<std::string>& headers,
                                    const mirror_config& config);

struct module_functions {
    get_function get;        // http_get
    get_function get_pooled; // http_get_pooled
};

// The one symbol the loader looks up.
inline constexpr const char* entry_symbol = "pixiv_network_module";
using entry_function = const module_functions* (*)();

} // namespace pixiv::network
