// A 256 MiB http_download over TLS on loopback against curl fetching the same
// file from the same server (openssl s_server -WWW with a certificate of a
// throw-away CA for "localhost", trusted through RAVOVE_HTTPS_CA and curl's
// --cacert), both writing into /dev/shm. The server takes one suite only,
// TLS 1.2 ECDHE-ECDSA-CHACHA20-POLY1305 (the one the client prefers), so
// curl cannot pick another (left alone it takes TLS 1.3 with AES-GCM); each
// side downloads the file once before its first timed run. curl's figure includes its
// process start (exec, libraries, TLS set-up), which the client's does not:
// compare with BM_CurlStart, curl fetching a file of one byte from the same
// server. BM_DecryptBound is the client's floor: Mbed TLS alone opening the
// file's worth of records of that suite on one thread. Goal: at least 0.8x curl's
// throughput, and the download's resident memory growing by under 4 MiB
// (counter rss_growth_kib: peak resident size during the download minus the
// resident size before it). On a shared machine, compare the two in
// alternated runs: --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true (JSON output: the CSV writer
// stops at the counter only one of them has).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/chachapoly.h>

#include "bench_folder.h"
#include "net/http_client.h"
#include "platform/plat.h"

namespace {

constexpr uint64_t kFileSize = 256ull << 20;

struct Fixture {
    std::string dir;
    pid_t server = -1;
    int talk = -1;
    int port = 0;
    bool ok = false;
    Fixture() {
        dir = bench_folder("/dev/shm");  // the file and its copies in memory, not on the disk
        std::string d = dir;
        std::string make =
            "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
            " -out ca.pem -days 2 -subj '/CN=corvale bench CA' >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
            " -out server.csr -subj /CN=localhost >/dev/null 2>&1"
            " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
            " -extfile ext.cnf >/dev/null 2>&1"
            " && head -c " + std::to_string(kFileSize) + " /dev/urandom > big.bin && head -c 1 big.bin > one.bin";
        if (system(make.c_str()) != 0) return;
        int out[2];
        if (pipe(out) != 0) return;
        pid_t parent = getpid();
        server = fork();
        if (server == 0) {
            // A bench stopped early (killed, or a check of the library failing) takes its server along.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(out[1], 1);
            close(out[0]);
            if (chdir(d.c_str()) != 0) _exit(127);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-WWW", "-cert", "server.pem",
                   "-key", "server.key", "-no_tls1_3", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        // Up to "ACCEPT 127.0.0.1:<port>".
        char line[128] = {};
        for (int lines = 0; lines < 8 && strncmp(line, "ACCEPT", 6) != 0; lines++) {
            size_t n = 0;
            memset(line, 0, sizeof line);
            while (n < sizeof line - 1 && read(out[0], line + n, 1) == 1 && line[n] != '\n') n++;
            if (n == 0) break;
        }
        talk = out[0];  // kept open: the server reports each connection there
        const char* colon = strrchr(line, ':');
        port = colon ? atoi(colon + 1) : 0;
        setenv("RAVOVE_HTTPS_CA", (d + "/ca.pem").c_str(), 1);
        setenv("RAVOVE_HTTPS_NO_SYSTEM_ROOTS", "1", 1);
        ok = port > 0;
    }
    ~Fixture() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (talk >= 0) close(talk);
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }
    std::string url(const char* file = "big.bin") const {
        return "https://localhost:" + std::to_string(port) + "/" + file;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A field of /proc/self/status in KiB.
long status_kib(const char* name) {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    long v = 0;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, n) == 0) v = atol(line + n + 1);
    fclose(f);
    return v;
}

void reset_peak_rss() {
    FILE* f = fopen("/proc/self/clear_refs", "we");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
}

void BM_HttpDownload(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture server");
    std::string out = f.dir + "/by_client.bin";
    static const bool warm = [&] {
        HttpResponse r;
        bool ok = http_download(f.url().c_str(), out.c_str(), nullptr, 30000, 1ull << 30, nullptr, 0, nullptr, &r) == 200;
        http_response_free(&r);
        return ok;
    }();
    if (!warm) return state.SkipWithError("the first download failed");
    long growth = 0;
    for (auto _ : state) {
        reset_peak_rss();
        long before = status_kib("VmRSS:");
        HttpResponse r;
        int status = http_download(f.url().c_str(), out.c_str(), nullptr, 30000, 1ull << 30, nullptr, 0, nullptr, &r);
        growth = std::max(growth, status_kib("VmHWM:") - before);
        if (status != 200) return state.SkipWithError(r.error);
        http_response_free(&r);
    }
    state.counters["rss_growth_kib"] = (double)growth;
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
}

// curl started directly (no shell between), as the client would be.
bool run_curl(const Fixture& f, const char* file, const char* out_name) {
    std::string ca = f.dir + "/ca.pem", out = f.dir + "/" + out_name, url = f.url(file);
    const char* argv[] = {"/usr/bin/curl", "-sf", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(), nullptr};
    PlatProcess* p = plat_spawn(argv, nullptr, false);
    return p && plat_child_exit(p, true) == 0;
}

void BM_Curl(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture server");
    static const bool warm = run_curl(f, "big.bin", "by_curl.bin");
    if (!warm) return state.SkipWithError("curl failed");
    for (auto _ : state)
        if (!run_curl(f, "big.bin", "by_curl.bin")) return state.SkipWithError("curl failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
}

// What curl's runs spend before the body: a process and a handshake.
void BM_CurlStart(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture server");
    for (auto _ : state)
        if (!run_curl(f, "one.bin", "one_by_curl.bin")) return state.SkipWithError("curl failed");
}

// The client's floor: Mbed TLS opening the file's worth of 16 KiB records
// of the suite above on one thread, with nothing else (no socket, no file).
// Its throughput bounds the download's.
void BM_DecryptBound(benchmark::State& state) {
    constexpr size_t kRecord = 16384;
    static unsigned char in[kRecord], out[kRecord];
    unsigned char key[32] = {1}, nonce[12] = {2}, tag[16] = {};
    mbedtls_chachapoly_context c;
    mbedtls_chachapoly_init(&c);
    mbedtls_chachapoly_setkey(&c, key);
    // One sealed record, opened again and again.
    mbedtls_chachapoly_encrypt_and_tag(&c, kRecord, nonce, nullptr, 0, out, in, tag);
    for (auto _ : state) {
        for (uint64_t done = 0; done < kFileSize; done += kRecord)
            if (mbedtls_chachapoly_auth_decrypt(&c, kRecord, nonce, nullptr, 0, tag, in, out) != 0)
                return state.SkipWithError("the record did not open");
        benchmark::DoNotOptimize(out);
    }
    mbedtls_chachapoly_free(&c);
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
}

BENCHMARK(BM_HttpDownload)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_CurlStart)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DecryptBound)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
