// The course server's web API: HTTPS GETs to the configured domain. JSON
// requests send "Accept: application/json"; an answer counts only with
// status 200 and a body that parses as JSON of the expected kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/json.h"
#include "net/http_client.h"

// GETs "https://<domain><path>" (path starts with "/") and parses the body.
// The tree (the caller frees it) when the status is 200 and the root has
// the wanted type; else null with why in error: the client's text, "HTTP
// error" with the status, or "not the expected JSON".
JsonNode* tarvo_api_json(const char* path, JsonType want, int32_t timeout_ms, char* error, size_t error_size);

// The course's picture (PNG or JPEG) in response; the status (200 counts).
// The course id must have the shape "XXX-XXX-XXX" (digits and capital
// letters), else status 0 with "bad course id".
uint32_t tarvo_api_thumbnail(const char* course_id, int32_t timeout_ms, HttpResponse* response);

// One page of a maker's played list: "/api/makers/<code>/played?offset=<offset>"
// (size 0: the server's page of 10 items) or "...&size=<size>". The code must
// have the shape "XXX-XXX-XXX" ("bad maker code" otherwise). The JSON array
// (the caller frees it) or null with why, as tarvo_api_json.
JsonNode* tarvo_played_page(const char* code, uint32_t offset, uint32_t size, int32_t timeout_ms, char* error,
                            size_t error_size);

// The server's five game-style values, in the game's style order.
extern const char* const kTarvoStyleValues[5];
// The game style 0-4 of a server style value; -1 for null or any other text.
int tarvo_style_index(const char* value);
