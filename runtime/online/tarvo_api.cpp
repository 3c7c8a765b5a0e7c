/*
 * Sends the course server's requests. api_url joins a snapshot of the configured domain with a
 * path, and http_request fetches it with a size cap. tarvo_api_json turns the body into a JSON
 * tree of the wanted root type. tarvo_played_page checks the maker code, builds the played-list
 * path and passes it to tarvo_api_json. tarvo_api_thumbnail returns the raw response instead.
 */
#include "online/tarvo_api.h"

#include <cstdio>
#include <cstring>

#include "online/tarvo_account.h"
#include "online/tarvo_config.h"

namespace {

// The largest answers taken from the course server: its JSON pages, and a
// course's thumbnail picture.
constexpr uint64_t kJsonAnswerMax = 16ull << 20;
// These caps are passed to http_request as the largest body accepted.
constexpr uint64_t kThumbnailMax = 4ull << 20;

// "https://<domain><path>", false when no domain is set, it is flagged invalid or
// it does not fit.
bool api_url(const char* path, char* url, size_t size) {
    // The domain comes from a snapshot, so the URL is built without holding the configuration's
    // lock.
    TarvoConfig c;
    tarvo_config_copy(&c);
    if (!c.domain[0] || (c.invalid & kTarvoDomainInvalid)) return false;
    int n = snprintf(url, size, "https://%s%s", c.domain, path);
    // snprintf returns the full length, so n >= size means the URL was cut and is refused.
    return n > 0 && (size_t)n < size;
}

}  // namespace

const char* const kTarvoStyleValues[5] = {"SMB1", "SMB3", "SMW", "NSMBU", "SM3DW"};

int tarvo_style_index(const char* value) {
    // A null value skips the loop, and the index follows kTarvoStyleValues, e.g. "SMW" gives 2.
    for (int i = 0; value && i < 5; i++)
        if (strcmp(value, kTarvoStyleValues[i]) == 0) return i;
    return -1;
}

JsonNode* tarvo_played_page(const char* code, uint32_t offset, uint32_t size, int32_t timeout_ms, char* error,
                            size_t error_size) {
    if (!tarvo_maker_code_valid(code)) {
        snprintf(error, error_size, "bad maker code");
        return nullptr;
    }
    char path[96];
    // The longest path is 12 + 11 + 15 + 10 + 6 + 10 = 64 characters, which fits in 96.
    if (size)
        snprintf(path, sizeof path, "/api/makers/%s/played?offset=%u&size=%u", code, offset, size);
    else
        snprintf(path, sizeof path, "/api/makers/%s/played?offset=%u", code, offset);
    return tarvo_api_json(path, JSON_ARRAY, timeout_ms, error, error_size);
}

JsonNode* tarvo_api_json(const char* path, JsonType want, int32_t timeout_ms, char* error, size_t error_size) {
    char url[512];
    if (!api_url(path, url, sizeof url)) {
        snprintf(error, error_size, "no course server set");
        return nullptr;
    }
    HttpResponse r;
    uint32_t status = http_request("GET", url, "Accept: application/json\r\n", nullptr, 0, timeout_ms, kJsonAnswerMax, &r);
    JsonNode* root = nullptr;
    // Status 0 means the client got no answer, and its own error text is passed on.
    if (status == 0) {
        snprintf(error, error_size, "%s", r.error);
    } else if (status != 200) {
        snprintf(error, error_size, "HTTP error %u", status);
    } else {
        root = r.body ? json_parse_answer(r.body, r.body_len) : nullptr;
        // A tree whose root is the wrong type is freed, so the caller gets either the wanted tree
        // or null with an error.
        if (!root || root->type != want) {
            json_free(root);
            root = nullptr;
            snprintf(error, error_size, "not the expected JSON");
        }
    }
    // The response is freed on every path. Only the parsed tree goes back to the caller.
    http_response_free(&r);
    return root;
}

uint32_t tarvo_api_thumbnail(const char* course_id, int32_t timeout_ms, HttpResponse* response) {
    *response = {};
    bool ok = tarvo_maker_code_valid(course_id);  // course ids have the maker codes' shape
    char path[64], url[512];
    snprintf(path, sizeof path, "/api/one_screen_thumbnail/%s", course_id);
    if (!ok || !api_url(path, url, sizeof url)) {
        snprintf(response->error, sizeof response->error, "bad course id");
        return 0;
    }
    return http_request("GET", url, nullptr, nullptr, 0, timeout_ms, kThumbnailMax, response);
}
