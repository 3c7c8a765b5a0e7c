// The environment the transport reads.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable's name, its kind (kEnvText, kEnvInt or kEnvPath), how it is read
// (kEnvOnce or kEnvEachTime), what applies when it is unset, and its effect. For the TLS row, only
// the exact text "any" turns off certificate checks; any other value keeps them.
const EnvSetting kRows[] = {
    {"QUINTREL_LAN_RELAY", kEnvText, kEnvOnce, "the menu's choice",
     "the LAN relay's address; with QUINTREL_LAN_ROOM it replaces the menu's choice"},
    {"QUINTREL_LAN_ROOM", kEnvText, kEnvOnce, "the menu's choice", "the LAN relay's room"},
    {"QUINTREL_LAN_SLOT", kEnvInt, kEnvOnce, "0", "this console's slot in the LAN room"},
    {"RAVOVE_NET_LOG", kEnvInt, kEnvOnce, "the net_log setting", "not 0: log the game's online traffic"},
    {"RAVOVE_NET_LOG_DATA", kEnvInt, kEnvOnce, "the net_log_data setting", "not 0: log the bytes of that traffic too"},
    {"RAVOVE_NET_TLS_TRUST", kEnvText, kEnvOnce, "the tls_trust setting",
     "\"any\" stops checking the game server's certificate (a server of your own)"},
    {"RAVOVE_HTTPS_CA", kEnvPath, kEnvEachTime, "unset",
     "a root certificate file trusted for servers at private addresses only (test servers)"},
    {"RAVOVE_HTTPS_NO_SYSTEM_ROOTS", kEnvText, kEnvEachTime, "unset", "\"1\": the system's root certificates are not loaded"},
};
}  // namespace
ENV_TABLE("net/", kRows);
