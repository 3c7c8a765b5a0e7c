// Cost of one service request through supervisor call 0x21: the message is
// parsed, the handler answers a u32 and the reply is written, on a plain
// session and through a domain (made by a host thread), and on a plain
// session made by a guest thread, whose calls also do the guest thread's
// checks on entry and exit; the parse of the same plain message on its own
// (the floor the round trip is measured against: same message, same buffer,
// copied in the same way); and the parse of a request with handles and
// descriptors.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_guest.h"
#include "ipc/ipc.h"
#include "ipc/ipc_message.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t MSG = GUEST_STACK_BASE + 0x300000;

void echo(ServiceObject*, IpcRequest* req, IpcReply* reply) { ipc_reply_u32(reply, 0, ipc_request_u32(req, 0) + 1); }

void put32(uint8_t* m, size_t off, uint32_t v) { memcpy(m + off, &v, 4); }

// A request for command 1 with one u32 argument; domain: on object 1.
void make_request(uint8_t* m, bool domain) {
    memset(m, 0, 0x100);
    size_t at = 0x10;
    put32(m, 0, 4);
    put32(m, 4, domain ? 14 : 10);
    if (domain) {
        put32(m, at, 1 | 0x14u << 16);  // send, no input objects, 20 payload bytes
        put32(m, at + 4, 1);
        at += 16;
    }
    put32(m, at, 0x49434653);
    put32(m, at + 8, 1);
    put32(m, at + 16, 41);
}

void round_trip(benchmark::State& state, bool domain) {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) {
        state.SkipWithError("guest range not reserved");
        return;
    }
    KernelHandle h = ipc_session_open(ipc_service_new("bench", echo, nullptr));
    GuestContext ctx{};
    ctx.tls = MSG;
    uint8_t* msg = (uint8_t*)(uintptr_t)MSG;
    if (domain) {
        memset(msg, 0, 0x100);
        put32(msg, 0, 5);
        put32(msg, 4, 8);
        put32(msg, 0x10, 0x49434653);  // control 0: convert to a domain
        ctx.x[0] = h;
        rt_svc(&ctx, 0x21, 0);
    }
    uint8_t request[0x100];
    make_request(request, domain);
    for (auto _ : state) {
        memcpy(msg, request, sizeof request);
        ctx.x[0] = h;
        rt_svc(&ctx, 0x21, 0);
    }
    uint32_t answer;
    memcpy(&answer, msg + (domain ? 0x30 : 0x20), 4);
    if (ctx.x[0] != 0 || answer != 42) state.SkipWithError("wrong answer");
    kernel_reset();
}

void BM_PlainRequest(benchmark::State& state) { round_trip(state, false); }
BENCHMARK(BM_PlainRequest);

void BM_DomainRequest(benchmark::State& state) { round_trip(state, true); }
BENCHMARK(BM_DomainRequest);

KernelHandle g_guest_session;

void body_requests(GuestContext* ctx) {
    benchmark::State& state = *(benchmark::State*)(uintptr_t)ctx->x[0];
    uint8_t* msg = (uint8_t*)(uintptr_t)ctx->tls;
    uint8_t request[0x100];
    make_request(request, false);
    for (auto _ : state) {
        memcpy(msg, request, sizeof request);
        ctx->x[0] = g_guest_session;
        rt_svc(ctx, 0x21, 0);
    }
    uint32_t answer;
    memcpy(&answer, msg + 0x20, 4);
    if (ctx->x[0] != 0 || answer != 42) state.SkipWithError("wrong answer");
}

void BM_PlainRequestOnAGuestThread(benchmark::State& state) {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) {
        state.SkipWithError("guest range not reserved");
        return;
    }
    g_guest_session = ipc_session_open(ipc_service_new("bench", echo, nullptr));
    bench_run_on_guest(state, "bench_requests", body_requests, 44, MSG + 0x80000, MSG + 0x200);
}
BENCHMARK(BM_PlainRequestOnAGuestThread);

void BM_ParseOfThePlainRequest(benchmark::State& state) {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) {
        state.SkipWithError("guest range not reserved");
        return;
    }
    uint8_t* msg = (uint8_t*)(uintptr_t)MSG;
    uint8_t request[0x100];
    make_request(request, false);
    IpcRequest req;
    IpcParsed parsed;
    for (auto _ : state) {
        memcpy(msg, request, sizeof request);
        benchmark::DoNotOptimize(ipc_parse_request(msg, false, &req, &parsed));
        benchmark::DoNotOptimize(req.command);
        benchmark::ClobberMemory();
    }
    if (req.command != 1) state.SkipWithError("wrong parse");
}
BENCHMARK(BM_ParseOfThePlainRequest);

void BM_ParseWithHandlesAndDescriptors(benchmark::State& state) {
    alignas(16) uint8_t m[0x100] = {};
    put32(m, 0, 4 | 2u << 16 | 1u << 24);       // 2 X, 1 B
    put32(m, 4, 12 | 2u << 10 | 0x80000000u);  // 12 raw words, one C
    put32(m, 8, 1 | 2u << 1 | 1u << 5);        // pid, 2 copies, 1 move
    size_t raw = 8 + 4 + 8 + 12 + 16 + 12;      // 0x3C
    size_t payload = (raw + 15) & ~size_t(15);
    put32(m, payload, 0x49434653);
    put32(m, payload + 8, 7);
    for (auto _ : state) {
        IpcRequest req;
        IpcParsed parsed;
        benchmark::DoNotOptimize(ipc_parse_request(m, false, &req, &parsed));
        benchmark::DoNotOptimize(req.command);
    }
}
BENCHMARK(BM_ParseWithHandlesAndDescriptors);

}  // namespace
