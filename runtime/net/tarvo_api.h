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
// The course id must be 11 characters of digits and capital letters.
uint32_t tarvo_api_thumbnail(const char* course_id, int32_t timeout_ms, HttpResponse* response);
