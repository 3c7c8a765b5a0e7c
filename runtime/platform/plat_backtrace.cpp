// Stack traces and crash hooks: naming host code addresses, printing the
// calling thread's stack, and turning hardware faults into crash reports.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "diag/fatal.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "diag/watch.h"

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;

// The program's own symbol table, read from its file on first use, so that
// the backtrace names the runtime's functions (only a few are exported).
struct ProgramSymbols {
    const Elf64_Sym* syms = nullptr;
    size_t count = 0;
    const char* strtab = nullptr;
    size_t strtab_size = 0;
};

struct CrashState {
    std::atomic<int> program_ready{0};   // 0 not yet, 1 being filled, 2 ready
    uint64_t program_base = 0;           // address of the program's ELF header
    uint64_t program_bias = 0;           // added to its symbol values
    ProgramSymbols symbols;
    pthread_once_t hooks_once = PTHREAD_ONCE_INIT;
    pthread_key_t altstack_key;
};
CrashState g_crash;

thread_local char t_module_name[260];
thread_local char t_symbol_name[256];

void load_program_symbols(ProgramSymbols* out) {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > (off_t)sizeof(Elf64_Ehdr))
        map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    const uint8_t* base = (const uint8_t*)map;
    uint64_t size = (uint64_t)st.st_size;
    const Elf64_Ehdr* eh = (const Elf64_Ehdr*)base;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > size ||
        (uint64_t)eh->e_shnum * sizeof(Elf64_Shdr) > size - eh->e_shoff)
        return;
    const Elf64_Shdr* sh = (const Elf64_Shdr*)(base + eh->e_shoff);
    const Elf64_Shdr* pick = nullptr;
    for (int i = 0; i < eh->e_shnum; i++)
        if (sh[i].sh_type == SHT_SYMTAB) pick = &sh[i];
    if (!pick)
        for (int i = 0; i < eh->e_shnum; i++)
            if (sh[i].sh_type == SHT_DYNSYM) pick = &sh[i];
    if (!pick || pick->sh_link >= eh->e_shnum) return;
    const Elf64_Shdr* str = &sh[pick->sh_link];
    if (pick->sh_offset > size || pick->sh_size > size - pick->sh_offset || str->sh_offset > size ||
        str->sh_size > size - str->sh_offset || str->sh_size == 0)
        return;
    out->syms = (const Elf64_Sym*)(base + pick->sh_offset);
    out->count = pick->sh_size / sizeof(Elf64_Sym);
    out->strtab = (const char*)(base + str->sh_offset);
    out->strtab_size = str->sh_size;
}

// Base, load bias and symbols of the program, found once.
void program_init() {
    int state = 0;
    if (g_crash.program_ready.compare_exchange_strong(state, 1)) {
        Dl_info info;
        if (dladdr((void*)&plat_module_of, &info) && info.dli_fbase)
            g_crash.program_base = (uint64_t)info.dli_fbase;
        const Elf64_Phdr* ph = (const Elf64_Phdr*)getauxval(AT_PHDR);
        unsigned long phnum = getauxval(AT_PHNUM);
        g_crash.program_bias = g_crash.program_base;
        for (unsigned long i = 0; ph && i < phnum; i++)
            if (ph[i].p_type == PT_PHDR) g_crash.program_bias = (uint64_t)ph - ph[i].p_vaddr;
        load_program_symbols(&g_crash.symbols);
        g_crash.program_ready.store(2, std::memory_order_release);
        return;
    }
    while (g_crash.program_ready.load(std::memory_order_acquire) != 2) sched_yield();
}

// Demangled when possible, into the thread's symbol buffer.
const char* symbol_text(const char* mangled) {
    int status = -1;
    char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    snprintf(t_symbol_name, sizeof t_symbol_name, "%s", status == 0 && dem ? dem : mangled);
    free(dem);
    return t_symbol_name;
}

// The function symbol of the program that holds addr.
const char* program_symbol(uint64_t addr, uint64_t* off) {
    const ProgramSymbols& ps = g_crash.symbols;
    if (!ps.syms || addr < g_crash.program_bias) return nullptr;
    uint64_t rel = addr - g_crash.program_bias;
    const Elf64_Sym* best = nullptr;
    for (size_t i = 0; i < ps.count; i++) {
        const Elf64_Sym& s = ps.syms[i];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value > rel) continue;
        if (s.st_size && rel - s.st_value >= s.st_size) continue;
        if (!best || s.st_value > best->st_value) best = &s;
    }
    if (!best || best->st_name >= ps.strtab_size) return nullptr;
    *off = rel - best->st_value;
    return symbol_text(ps.strtab + best->st_name);
}

// A symbol name for any host code address: the program's own table, else the
// dynamic symbols of the module that holds it.
const char* host_symbol(uint64_t addr, uint64_t* off) {
    Dl_info info;
    if (!dladdr((void*)addr, &info) || !info.dli_fbase) return nullptr;
    if ((uint64_t)info.dli_fbase == g_crash.program_base) return program_symbol(addr, off);
    if (!info.dli_sname || !info.dli_saddr) return nullptr;
    *off = addr - (uint64_t)info.dli_saddr;
    return symbol_text(info.dli_sname);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
    }
}

void crash_handler(int sig, siginfo_t* si, void* uc_arg) {
    ucontext_t* uc = (ucontext_t*)uc_arg;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    uint64_t sp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
    uint64_t addr = (uint64_t)si->si_addr;
    if ((sig == SIGSEGV || sig == SIGBUS) && watch_page_fault(addr, pc)) return;
    if (fatal_in_progress_here()) {
        // A fault inside the crash report: the default action ends the process.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    uint64_t lr = 0;
    if (!plat_read_mem(sp, &lr, sizeof lr)) lr = 0;
    // "exception <name> (signal <n>, code <n>)", without printf (which the
    // fault may have interrupted).
    char text[64];
    size_t len = 0;
    plat_text_append(text, sizeof text, &len, "exception ");
    plat_text_append(text, sizeof text, &len, signal_name(sig));
    plat_text_append(text, sizeof text, &len, " (signal ");
    plat_text_append_int(text, sizeof text, &len, sig);
    plat_text_append(text, sizeof text, &len, ", code ");
    plat_text_append_int(text, sizeof text, &len, si->si_code);
    plat_text_append(text, sizeof text, &len, ")");
    report_access_violation(text, addr, pc, lr);
}

void free_altstack(void* mem) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) sigaltstack(&off, nullptr);
    munmap(mem, kAltStackSize);
}

void install_hooks() {
    pthread_key_create(&g_crash.altstack_key, free_altstack);
    program_init();
    // The first backtrace loads the unwinder; do it here, not inside a fault.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

}  // namespace

bool plat_read_mem(uint64_t addr, void* out, size_t size) {
    if (size == 0) return true;
    iovec local{out, size};
    iovec remote{(void*)addr, size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n == (ssize_t)size;
    // Where a sandbox forbids that call: the kernel checks the source of a
    // write into a pipe the same way (EFAULT instead of a fault).
    int fds[2];
    if (size > 4096 || pipe2(fds, O_CLOEXEC) != 0) return false;
    bool ok = write(fds[1], (const void*)addr, size) == (ssize_t)size && read(fds[0], out, size) == (ssize_t)size;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

const char* plat_module_of(uint64_t addr, uint64_t* out_offset) {
    program_init();
    Dl_info info;
    if (!dladdr((void*)addr, &info) || !info.dli_fbase || !info.dli_fname) return nullptr;
    if ((uint64_t)info.dli_fbase == g_crash.program_base) return nullptr;
    const char* slash = strrchr(info.dli_fname, '/');
    snprintf(t_module_name, sizeof t_module_name, "%s", slash ? slash + 1 : info.dli_fname);
    if (out_offset) *out_offset = addr - (uint64_t)info.dli_fbase;
    return t_module_name;
}

void plat_backtrace() {
    program_init();
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; i++) {
        uint64_t addr = (uint64_t)frames[i];
        // A return address points after its call: name the call's own byte.
        uint64_t look = i > 0 && addr > 0 ? addr - 1 : addr;
        char where[300];
        uint64_t off = 0;
        const char* name = host_to_guest_name(look, &off);
        if (name) {
            snprintf(where, sizeof where, "%s+%llx", name, (unsigned long long)(addr - look + off));
        } else if ((name = plat_module_of(look, &off))) {
            snprintf(where, sizeof where, "%s+%llx", name, (unsigned long long)(addr - look + off));
        } else {
            snprintf(where, sizeof where, "corvale+%llx", (unsigned long long)(addr - g_crash.program_base));
        }
        uint64_t sym_off = 0;
        const char* sym = host_symbol(look, &sym_off);
        if (sym)
            rt_log("  #%-2d %016llx %s (%s+%llx)\n", i, (unsigned long long)addr, where, sym,
                   (unsigned long long)(addr - look + sym_off));
        else
            rt_log("  #%-2d %016llx %s\n", i, (unsigned long long)addr, where);
    }
}

void plat_crash_setup() {
    pthread_once(&g_crash.hooks_once, install_hooks);
    // Room to report a stack overflow: the handlers run on their own stack.
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackSize)
        return;
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackSize);
        return;
    }
    pthread_setspecific(g_crash.altstack_key, mem);
}
