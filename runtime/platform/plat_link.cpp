#include "platform/plat_link.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include "diag/log.h"
#include "platform/plat.h"

extern char** environ;

namespace {

constexpr size_t kUrlMax = 2047;
constexpr const char* kScheme = "https://";

// xdg-open may wait for the browser it starts: it is waited for apart.
void* reap(void* child) {
    while (waitpid((pid_t)(intptr_t)child, nullptr, 0) < 0 && errno == EINTR) {
    }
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
    // The browser outlives us: xdg-open runs in a session of its own and is
    // not one of the children killed when the program ends.
    const char* argv[] = {program, url, nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int err = posix_spawn(&pid, program, nullptr, &attr, (char* const*)argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        rt_log("[platform] xdg-open cannot start: %s\n", strerror(err));
        return false;
    }
    if (!plat_thread_detached(reap, (void*)(intptr_t)pid)) reap((void*)(intptr_t)pid);
    return true;
}
