/*
 * Logs a boot line and exits with status 0.
 */
#include "log.h"

int main(int argc, char** argv) {
    rt_log("[boot] corvale-runtime\n");
    return 0;
}
