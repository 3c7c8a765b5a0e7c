// Writes IPC request messages the way the game lays them out, and reads the
// replies back field by field, for tests of the IPC core and of services.
// Written from the message format alone; it shares no code with the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TestIpcBuffer {
    uint64_t address;
    uint64_t size;
};

struct TestIpcRequest {
    uint32_t type = 4;  // 4 request, 5 control, 2 close
    uint32_t command = 0;
    std::vector<uint8_t> args;  // the command's arguments
    bool send_pid = false;
    uint64_t pid = 0;
    std::vector<uint32_t> copies, moves;  // at most 15 each
    std::vector<TestIpcBuffer> x, a, b;   // at most 15 each
    std::vector<TestIpcBuffer> c;
    int c_mode = -1;  // -1: 0 without C buffers, 2 for one, 2 + n for more
    // A domain message (on a session that is a domain): the domain header.
    bool domain = false;
    uint8_t domain_command = 1;  // 1 send, 2 close
    uint32_t object_id = 0;
    std::vector<uint32_t> in_objects;  // written up to the message's end; the count byte says all
    uint32_t magic = 0x49434653;       // "SFCI"
    int raw_words = -1;                // -1: what the payload needs (16 bytes of padding included)

    void arg_u32(uint32_t v);
    void arg_u64(uint64_t v);
    void arg_bytes(const void* p, size_t n);
};

// Writes the request into the 0x100-byte message at msg (zeroed first);
// nothing is written past 0x100 bytes. Returns the raw-data words written
// into the header.
uint32_t test_ipc_write_request(uint8_t* msg, const TestIpcRequest& r);

struct TestIpcReply {
    uint32_t word0 = 0, word1 = 0;
    uint32_t raw_words = 0;
    bool has_handles = false;
    uint32_t handle_descriptor = 0;
    std::vector<uint32_t> copies, moves;
    uint32_t domain_object_count = 0;  // domain replies: the response header's count
    uint32_t magic = 0, version = 0, result = 0;
    std::vector<uint8_t> data;  // the data words after the reply header
    std::vector<uint32_t> object_ids;
    uint32_t data_u32(size_t offset) const;
};

// Reads the reply in the message at msg; domain: it has the domain response
// header and object ids.
TestIpcReply test_ipc_read_reply(const uint8_t* msg, bool domain);
