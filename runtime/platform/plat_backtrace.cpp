// Stack traces and crash hooks: naming host code addresses, printing the
// calling thread's stack, and turning hardware faults, aborts and uncaught
// C++ exceptions into crash reports. A report may start while the failed
// thread holds the allocator's or the loader's lock: the unwinder is loaded,
// and the program's names demangled, when the hooks are installed, and a
// name is looked up without either lock (in the loader's lock-free table of
// modules and in the symbol tables as mapped).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#include "diag/fatal.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "diag/watch.h"

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr size_t kMaxShownName = 255;   // a demangled name is cut to this length
constexpr uint32_t kNoShownName = ~0u;  // the name as it stands in the table

// The program's own symbol table, read from its file once, so that the
// backtrace names the runtime's functions (only a few are exported), and the
// demangled names of its functions, made then too: demangling allocates.
struct ProgramSymbols {
    const Elf64_Sym* syms = nullptr;
    size_t count = 0;
    const char* strtab = nullptr;
    size_t strtab_size = 0;
    uint32_t* shown = nullptr;  // per symbol: its demangled name's place in names, or kNoShownName
    char* names = nullptr;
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

bool is_function(const Elf64_Sym& s) {
    return ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_shndx != SHN_UNDEF;
}

// Each function's demangled name, cut to kMaxShownName characters, into one
// block; a name that does not demangle (a C name) is shown as it stands.
void demangle_program_symbols(ProgramSymbols* ps) {
    uint32_t* shown = (uint32_t*)malloc(ps->count * sizeof *shown);
    if (!shown) return;
    char* names = nullptr;
    size_t used = 0, room = 0;
    for (size_t i = 0; i < ps->count; i++) {
        shown[i] = kNoShownName;
        const Elf64_Sym& s = ps->syms[i];
        if (!is_function(s) || s.st_name >= ps->strtab_size) continue;
        int status = -1;
        char* dem = abi::__cxa_demangle(ps->strtab + s.st_name, nullptr, nullptr, &status);
        size_t len = status == 0 && dem ? strnlen(dem, kMaxShownName) : 0;
        if (len && used + len + 1 > room && used + len + 1 < kNoShownName) {
            size_t grown = room ? room * 2 : 256 * 1024;
            while (grown < used + len + 1) grown *= 2;
            if (char* more = (char*)realloc(names, grown)) {
                names = more;
                room = grown;
            }
        }
        if (len && used + len + 1 <= room) {
            memcpy(names + used, dem, len);
            names[used + len] = 0;
            shown[i] = (uint32_t)used;
            used += len + 1;
        }
        free(dem);
    }
    ps->shown = shown;
    ps->names = names;
}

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
    demangle_program_symbols(out);
}

// Base, load bias and symbols of the program, found once.
void program_init() {
    int state = 0;
    if (g_crash.program_ready.compare_exchange_strong(state, 1)) {
        dl_find_object found;
        if (_dl_find_object((void*)&plat_module_of, &found) == 0)
            g_crash.program_base = (uint64_t)found.dlfo_map_start;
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

// The function symbol of the program that holds addr, demangled.
const char* program_symbol(uint64_t addr, uint64_t* off) {
    const ProgramSymbols& ps = g_crash.symbols;
    if (!ps.syms || addr < g_crash.program_bias) return nullptr;
    uint64_t rel = addr - g_crash.program_bias;
    const Elf64_Sym* best = nullptr;
    for (size_t i = 0; i < ps.count; i++) {
        const Elf64_Sym& s = ps.syms[i];
        if (!is_function(s) || s.st_value > rel) continue;
        if (s.st_size && rel - s.st_value >= s.st_size) continue;
        if (!best || s.st_value > best->st_value) best = &s;
    }
    if (!best || best->st_name >= ps.strtab_size) return nullptr;
    *off = rel - best->st_value;
    uint32_t shown = ps.shown ? ps.shown[best - ps.syms] : kNoShownName;
    return shown != kNoShownName ? ps.names + shown : ps.strtab + best->st_name;
}

// How many symbols a GNU hash table covers: past the highest bucket's start,
// up to the end of its chain.
size_t gnu_hash_symbol_count(const uint32_t* hash) {
    uint32_t buckets_count = hash[0], first = hash[1], bloom_words = hash[2];
    const uint32_t* buckets = hash + 4 + (size_t)bloom_words * 2;  // the bloom words are 64-bit
    const uint32_t* chain = buckets + buckets_count;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets_count; i++)
        if (buckets[i] > last) last = buckets[i];
    if (last < first) return first;
    while (!(chain[last - first] & 1)) last++;
    return (size_t)last + 1;
}

// The exported function of a loaded library that holds addr, as its name
// stands (mangled for C++), from its dynamic symbol table as mapped.
const char* library_symbol(const link_map* map, uint64_t addr, uint64_t* off) {
    if (!map || !map->l_ld || addr < map->l_addr) return nullptr;
    const Elf64_Sym* syms = nullptr;
    const char* strs = nullptr;
    uint64_t strs_size = 0;
    const uint32_t* sysv_hash = nullptr;
    const uint32_t* gnu_hash = nullptr;
    for (const Elf64_Dyn* d = map->l_ld; d->d_tag != DT_NULL; d++) {
        // The loader moved these by the load bias in place, except in a
        // read-only dynamic section (the vDSO's).
        uint64_t at = d->d_un.d_ptr < map->l_addr ? d->d_un.d_ptr + map->l_addr : d->d_un.d_ptr;
        switch (d->d_tag) {
        case DT_SYMTAB: syms = (const Elf64_Sym*)at; break;
        case DT_STRTAB: strs = (const char*)at; break;
        case DT_STRSZ: strs_size = d->d_un.d_val; break;
        case DT_HASH: sysv_hash = (const uint32_t*)at; break;
        case DT_GNU_HASH: gnu_hash = (const uint32_t*)at; break;
        default: break;
        }
    }
    if (!syms || !strs) return nullptr;
    size_t count = sysv_hash ? sysv_hash[1] : gnu_hash ? gnu_hash_symbol_count(gnu_hash) : 0;
    uint64_t rel = addr - map->l_addr;
    const Elf64_Sym* best = nullptr;
    for (size_t i = 0; i < count; i++) {
        const Elf64_Sym& s = syms[i];
        if (!is_function(s) || !s.st_value || s.st_value > rel) continue;
        if (s.st_size && rel - s.st_value >= s.st_size) continue;
        if (!best || s.st_value > best->st_value) best = &s;
    }
    if (!best || best->st_name >= strs_size) return nullptr;
    *off = rel - best->st_value;
    return strs + best->st_name;
}

// A symbol name for any host code address: the program's own table, else the
// dynamic symbols of the module that holds it.
const char* host_symbol(uint64_t addr, uint64_t* off) {
    dl_find_object found;
    if (_dl_find_object((void*)addr, &found) != 0) return nullptr;
    if ((uint64_t)found.dlfo_map_start == g_crash.program_base) return program_symbol(addr, off);
    return library_symbol(found.dlfo_link_map, addr, off);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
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
    // An abort (a failed check of the C library's, an assertion) accessed nothing.
    if (sig == SIGABRT) report_crash(text);
    report_access_violation(text, addr, pc, lr);
}

// The source form of a thrown type's name in its common forms, a class in
// namespaces ("St13runtime_error" is std::runtime_error, "N3app5ErrorE"
// app::Error); false for any other (demangling in full allocates).
bool type_name_in_source_form(const char* mangled, char* out, size_t size) {
    size_t len = 0;
    out[0] = 0;
    const char* p = mangled;
    bool nested = *p == 'N';
    if (nested) p++;
    while (*p && *p != 'E') {
        if (len) plat_text_append(out, size, &len, "::");
        if (p[0] == 'S' && p[1] == 't') {
            plat_text_append(out, size, &len, "std");
            p += 2;
            continue;
        }
        if (*p < '1' || *p > '9') return false;
        size_t n = 0;
        while (*p >= '0' && *p <= '9' && n <= size) n = n * 10 + (size_t)(*p++ - '0');
        if (n > size || strnlen(p, n) < n) return false;
        for (size_t i = 0; i < n && len + 1 < size; i++) out[len++] = p[i];
        out[len] = 0;
        p += n;
        if (!nested) break;
    }
    return nested ? p[0] == 'E' && p[1] == 0 : *p == 0 && len > 0;
}

// The thrown object's what(), when it is a std::exception; else null.
const char* exception_what(const std::type_info* type) {
    std::exception_ptr current = std::current_exception();
    // The C++ library's exception_ptr holds the thrown object's address, and only that.
    void* object = nullptr;
    static_assert(sizeof current == sizeof object);
    memcpy(&object, (const void*)&current, sizeof object);
    if (!object || !typeid(std::exception).__do_catch(type, &object, 1)) return nullptr;
    return static_cast<const std::exception*>(object)->what();
}

// std::terminate's handler: an uncaught C++ exception (or a terminate without
// one) ends like a fault, its FATAL line naming the exception.
[[noreturn]] void uncaught_exception() {
    char text[400];
    size_t len = 0;
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
        plat_text_append(text, sizeof text, &len, "std::terminate called without an active exception");
        report_crash(text);
    }
    char name[160];
    if (!type_name_in_source_form(type->name(), name, sizeof name)) rt_log_shown(type->name(), name, sizeof name);
    plat_text_append(text, sizeof text, &len, "uncaught C++ exception ");
    plat_text_append(text, sizeof text, &len, name);
    if (const char* what = exception_what(type)) {
        char shown[240];
        plat_text_append(text, sizeof text, &len, ": ");
        plat_text_append(text, sizeof text, &len, rt_log_shown(what, shown, sizeof shown));
    }
    report_crash(text);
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
    // The first backtrace loads the unwinder (the loader's lock, the
    // allocator); do it here, not inside a crash.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
    std::set_terminate(uncaught_exception);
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

// From the loader's table of modules, which it reads without a lock.
const char* plat_module_of(uint64_t addr, uint64_t* out_offset) {
    program_init();
    dl_find_object found;
    if (_dl_find_object((void*)addr, &found) != 0 || !found.dlfo_link_map) return nullptr;
    uint64_t base = (uint64_t)found.dlfo_map_start;
    const char* path = found.dlfo_link_map->l_name;
    if (base == g_crash.program_base || !path || !path[0]) return nullptr;
    const char* slash = strrchr(path, '/');
    size_t len = 0;
    plat_text_append(t_module_name, sizeof t_module_name, &len, slash ? slash + 1 : path);
    if (out_offset) *out_offset = addr - base;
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
