/*
 * Puts the calling process into its own network and mount namespace with loopback up and a second
 * address, falling back to a user namespace of its own when it lacks CAP_SYS_ADMIN.
 * net_namespace_prepare makes that user namespace early for the whole process, so forked children
 * can unshare directly. The mount namespace is made private before any bind mount, so a hosts file
 * mounted over /etc/hosts stays inside it.
 */
#include "net_namespace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

// Maps this process's user and group to root in a new user namespace, where
// it may make network and mount namespaces.
bool enter_user_namespace() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Only one id is mapped: the current user and group become 0 inside.
    if (unshare(CLONE_NEWUSER) != 0) return false;
    char map[64];
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)uid);
    if (!write_text("/proc/self/uid_map", map)) return false;
    // The result is not checked; gid_map is written after it.
    write_text("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)gid);
    return write_text("/proc/self/gid_map", map);
}

// Whether the process may make network namespaces where it is (the
// capability CAP_SYS_ADMIN in its user namespace).
bool may_make_namespaces() {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    unsigned long long caps = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "CapEff: %llx", &caps) == 1) break;
    fclose(f);
    // Bit 21 of the effective capability mask is CAP_SYS_ADMIN; a missing CapEff line reads as no
    // capability.
    return caps >> 21 & 1;
}

}  // namespace

bool enter_net_namespace(const char* hosts) {
    // The direct unshare is tried first; only if it fails does the process enter a user namespace
    // and try again.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 && (!enter_user_namespace() || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0))
        return false;
    // Private propagation keeps the later bind mounts from reaching the parent's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    // The flags are read, IFF_UP is added and written back, so other loopback flags are kept.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ifreq alias = {};
    // The alias "lo:1" carries kNamespacePublicPeer beside 127.0.0.1.
    strcpy(alias.ifr_name, "lo:1");
    sockaddr_in* a = (sockaddr_in*)&alias.ifr_addr;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(kNamespacePublicPeer);
    ok = ok && ioctl(s, SIOCSIFADDR, &alias) == 0;
    close(s);
    return ok && (!hosts || namespace_bind(hosts, "/etc/hosts"));
}

void net_namespace_prepare() {
    if (!may_make_namespaces()) enter_user_namespace();
}

bool namespace_bind(const char* from, const char* to) {
    return mount(from, to, nullptr, MS_BIND, nullptr) == 0;
}
