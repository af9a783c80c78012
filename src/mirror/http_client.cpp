#include "mirror/http_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "mirror/network/network_module.h"

namespace pixiv {
namespace {

// Where the build put the module, for programs run from anywhere else in the
// build tree (the tests); a program next to it finds it beside itself first.
constexpr const char* built_module = PIXIV_NETWORK_MODULE_PATH;
constexpr const char* module_file = PIXIV_NETWORK_MODULE_FILE;

std::string beside_this_program()
{
    std::array<char, 4096> path{};
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    std::string self(path.data(), static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + module_file;
}

// Loaded once, on the first request, and never unloaded: its transfer engine
// and connections live until the process ends.
const network::module_functions& network_module()
{
    static const network::module_functions* functions = nullptr;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = nullptr;
        for (const std::string& path : {beside_this_program(), std::string(built_module)}) {
            if (path.empty() || access(path.c_str(), R_OK) != 0) continue;
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (!handle) {
                const char* why = dlerror();
                failure = why ? why : "dlopen failed";
            }
            break;
        }
        if (!handle) {
            if (failure.empty()) failure = std::string(module_file) + " not found";
            return;
        }
        auto entry = reinterpret_cast<network::entry_function>(dlsym(handle, network::entry_symbol));
        if (entry) functions = entry();
        else failure = std::string(network::entry_symbol) + " missing from " + module_file;
    });
    if (!functions) throw http_error("network module cannot be loaded: " + failure);
    return *functions;
}

http_response answer_or_throw(network::get_result result)
{
    if (!result.answered) throw http_error(result.failure);
    return {result.status, std::move(result.body)};
}

} // namespace

http_response http_get(const std::string& url, const std::vector<std::string>& headers,
                       const mirror_config& config)
{
    return answer_or_throw(network_module().get(url, headers, config));
}

http_response http_get_pooled(const std::string& url, const std::vector<std::string>& headers,
                              const mirror_config& config)
{
    return answer_or_throw(network_module().get_pooled(url, headers, config));
}

} // namespace pixiv
