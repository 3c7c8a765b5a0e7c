// What the program knows of the player's course-server account beyond the
// configuration: the player's maker code (learned once and kept in
// "tarvo-maker.txt", tied to the domain and token by an FNV-1a-64 hash),
// and the checks every course-server reader applies to what the server or
// the game hands over (maker codes, base64 Mii data, Mii records).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMiiSize = 88;

// FNV-1a-64 over the domain's bytes, then the token's.
uint64_t tarvo_account_hash(const char* domain, const char* token);

// "XXX-XXX-XXX" of digits and capital letters.
bool tarvo_maker_code_valid(const char* code);

// Reads "tarvo-maker.txt" once (until the account caches are reset); call
// with tarvo_account_lock() held. A line whose hash does not match the
// current domain and token, or whose code is not valid, is ignored.
void tarvo_maker_read();
// Keeps code as the player's and writes "tarvo-maker.txt" (replaced whole);
// call with tarvo_account_lock() held. False for an invalid code (the file
// is skipped silently when it cannot be written).
bool tarvo_maker_learn(const char* code);

// True when the server is on and a domain is set; code is empty while the
// player's code is unknown.
bool tarvo_account(char* domain, size_t capacity, char code[12]);
// The player's code as its 9 symbols; false when off or still unlearned.
bool tarvo_maker_code_digits(char out[10]);

// Standard base64 (A-Z, a-z, 0-9, '+', '/'; stops at the end or at '='):
// the decoded length, or -1 for any other character or more than capacity
// bytes.
int64_t tarvo_base64_decode(const char* text, uint8_t* out, size_t capacity);

// The bounds a console Mii record (CharInfo) must keep to be shown.
bool tarvo_mii_valid(const uint8_t mii[kMiiSize]);
