// A private network for tests that need fixed ports or names: a fresh user,
// network and mount namespace with only loopback (up, with 203.0.113.5 as a
// public-looking second address), so nothing can leave the machine and port
// 443 is free to bind. Call it in a forked child (it changes the process).
#pragma once

#include <cstdint>

constexpr uint32_t kNamespacePublicPeer = 0xCB007105;  // 203.0.113.5

// hosts: a file bind-mounted over /etc/hosts (null: keep the system's).
// False when the system refuses namespaces (the caller skips then).
bool enter_net_namespace(const char* hosts = nullptr);

// Bind-mounts from over to inside the namespace; false on failure.
bool namespace_bind(const char* from, const char* to);
