#include "platform/plat_link.h"

#include <cstring>
#include <strings.h>

#include "diag/log.h"
#include "platform/plat.h"

namespace {

constexpr size_t kUrlMax = 2047;
constexpr const char* kScheme = "https://";

void* reap(void* child) {
    plat_child_exit((PlatProcess*)child, true);
    return nullptr;
}

}  // namespace

bool plat_link_allowed(const char* url, const char* const* hosts, size_t count) {
    if (!url) return false;
    size_t len = strnlen(url, kUrlMax + 1);
    if (len > kUrlMax) return false;
    for (size_t i = 0; i < len; i++)
        if (url[i] <= ' ' || url[i] > '~') return false;
    size_t scheme = strlen(kScheme);
    if (strncasecmp(url, kScheme, scheme) != 0) return false;
    const char* host = url + scheme;
    size_t n = strcspn(host, "/?#");
    // A user part ("name@") or a port would let the text before them look
    // like the host.
    if (n == 0 || memchr(host, '@', n) || memchr(host, ':', n) || memchr(host, '\\', n)) return false;
    for (size_t i = 0; i < count; i++)
        if (hosts[i] && strlen(hosts[i]) == n && strncasecmp(host, hosts[i], n) == 0) return true;
    return false;
}

bool plat_open_link(const char* url, const char* const* hosts, size_t count) {
    if (!plat_link_allowed(url, hosts, count)) {
        rt_log("[platform] a link that is not an https address of a known site was not opened\n");
        return false;
    }
    char program[4096];
    if (!plat_find_program("xdg-open", program, sizeof program)) {
        rt_log("[platform] xdg-open is not installed: cannot open %s\n", url);
        return false;
    }
    const char* argv[] = {program, url, nullptr};
    PlatProcess* p = plat_spawn(argv, nullptr, false);
    if (!p) return false;
    // xdg-open may wait for the browser: it is waited for apart.
    if (!plat_thread_detached(reap, p)) plat_child_exit(p, true);
    return true;
}
