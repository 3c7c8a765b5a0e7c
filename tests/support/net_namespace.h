// A private network for tests that need fixed ports or names: a fresh
// network and mount namespace with only loopback (up, with 203.0.113.5 as a
// public-looking second address), so nothing can leave the machine and port
// 443 is free to bind. Call it in a forked child (it changes the process).
#pragma once

#include <cstdint>

constexpr uint32_t kNamespacePublicPeer = 0xCB007105;  // 203.0.113.5

// hosts: a file bind-mounted over /etc/hosts (null: keep the system's).
// Without the privilege to make network namespaces the child first moves into
// a user namespace of its own, which the kernel refuses to a process that runs
// more than one thread (under ThreadSanitizer every forked child does: see
// net_namespace_prepare). False when the system refuses namespaces (the
// caller skips then).
bool enter_net_namespace(const char* hosts = nullptr);

// For test programs whose forked children enter private networks: without
// the privilege to make network namespaces (not root), moves this process into
// a user namespace of its own where it has it, so that its children need no
// user namespace of their own. Call it from a static initialiser, while the
// process still runs one thread; when that fails, nothing changes (the
// children then try on their own).
void net_namespace_prepare();

// Bind-mounts from over to inside the namespace; false on failure.
bool namespace_bind(const char* from, const char* to);
