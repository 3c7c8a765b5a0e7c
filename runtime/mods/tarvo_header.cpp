// The WebSocket upgrade request export. The course-server client (its
// configuration, the on switch and the token) is not part of the runtime yet,
// so the server always counts as off: the game's online client keeps its own
// settings and no request text is written.
#include "mods/tarvo_header.h"

extern "C" bool qarn_tarvo_header(TarvoHeaderRequest* request) {
    (void)request;
    return false;
}
