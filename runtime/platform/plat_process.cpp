// Child processes, restarting the program, ending this process and a few
// facts about it.
//
// Every child runs in a process group of its own and gets SIGKILL when the
// thread that started it ends. That signal follows the starting thread, not
// the process, so all children are started by one spawner thread that lives
// as long as the process: children then die with the runtime, however it ends.
// What a child starts in turn goes with its group's guard: a small process,
// in the group from before the child's program runs, that kills the whole
// group when the runtime ends. The guards are forked by one copy of this
// program started in its guards-only mode, which dies with the spawner
// thread; each guard dies with it and kills its group as it goes.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// ThreadSanitizer (GCC names it one way, clang the other).
#if defined(__SANITIZE_THREAD__)
#define PLAT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_THREAD_SANITIZER 1
#endif
#endif

struct PlatProcess {
    pid_t pid;  // also the child's process group; 0 for a free slot
};

namespace {
constexpr int kMaxChildren = 256;

// The first argument of the copy of this program that forks the groups' guards.
constexpr char kGroupGuards[] = "--corvale-group-guards";

// One start request, handed to the spawner thread.
struct SpawnRequest {
    const char* const* argv;
    const char* const* envp;  // null: this process's environment
    int out_fd;
    int err_fd;
    int null_fd;
    pid_t parent;  // this process
    int error;     // set by the child when exec failed
    int report_fd; // a forked child also writes the error there; -1 for a child in this memory
    int guards_fd; // where the child asks for its group's guard; -1: no guard
};

struct PlatProcState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards everything below
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t one_start = PTHREAD_MUTEX_INITIALIZER;  // one request at a time
    bool spawner_running = false;
    bool exit_hook = false;
    SpawnRequest* request = nullptr;  // pending request, null when none
    bool request_done = false;
    pid_t request_pid = -1;
    PlatProcess children[kMaxChildren];
    pid_t guards = 0;    // the copy that forks the groups' guards, 0 before it runs
    int guards_fd = -1;  // its socket
};
PlatProcState g_plat_proc;

constexpr int kMaxExitSteps = 4;
struct PlatExitState {
    void (*steps[kMaxExitSteps])(int status) = {};
    std::atomic<int> count{0};
    std::atomic<pid_t> ending{0};  // the thread that ends the process, 0 before
};
PlatExitState g_plat_exit;

// The child's end before exec: the error for the spawner to report.
[[noreturn]] void child_failed(SpawnRequest* r, int error) {
    r->error = error;
    if (r->report_fd >= 0) (void)!write(r->report_fd, &error, sizeof error);
    _exit(127);
}

// The new process's own group gets its guard: the child sends its pid (the
// group's) and the guard answers with its own once it is in the group and
// armed, or with -1.
bool guard_own_group(int fd) {
    pid_t group = getpid(), guard = -1;
    return send(fd, &group, sizeof group, MSG_NOSIGNAL) == (ssize_t)sizeof group &&
           recv(fd, &guard, sizeof guard, MSG_WAITALL) == (ssize_t)sizeof guard && guard > 0;
}

// Runs in the new process, sharing the spawner's memory until exec: only
// plain system calls here.
int spawn_child(void* arg) {
    SpawnRequest* r = (SpawnRequest*)arg;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != r->parent) _exit(127);  // the runtime ended before the signal was armed
    if (r->guards_fd >= 0 && !guard_own_group(r->guards_fd)) child_failed(r, ECHILD);
    if (dup2(r->null_fd, STDIN_FILENO) < 0 || dup2(r->out_fd, STDOUT_FILENO) < 0 ||
        dup2(r->err_fd, STDERR_FILENO) < 0)
        child_failed(r, errno);
    // Descriptors opened by anyone without close-on-exec do not reach the child.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (r->envp) execve(r->argv[0], (char* const*)r->argv, (char* const*)r->envp);
    else execv(r->argv[0], (char* const*)r->argv);
    child_failed(r, errno);
}

#ifdef PLAT_THREAD_SANITIZER
// Under ThreadSanitizer the child is a forked copy: its instrumented code in
// a child that shares this memory would work on the parent's sanitizer state
// (and stop on one of its checks). The copy reports a failed exec through a
// pipe, which exec closes when it works.
pid_t start_child(SpawnRequest* r, char*) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        r->error = errno;
        return -1;
    }
    // The copy's fork handler closes the guards' socket: it asks through a duplicate.
    int guards_fd = r->guards_fd;
    if (guards_fd >= 0 && (r->guards_fd = fcntl(guards_fd, F_DUPFD_CLOEXEC, 3)) < 0) {
        r->error = errno;
        r->guards_fd = guards_fd;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        r->report_fd = report[1];
        spawn_child(r);
    }
    int e = pid < 0 ? errno : 0;
    close(report[1]);
    if (guards_fd >= 0) {
        close(r->guards_fd);
        r->guards_fd = guards_fd;
    }
    if (pid > 0) {
        ssize_t n;
        while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        if (n != (ssize_t)sizeof e) e = 0;
    }
    close(report[0]);
    r->error = e;
    return pid;
}
#else
// A child in this memory on the stack that ends at stack_top, whose start
// stops the starting thread until it has called exec: no copy of the
// runtime's page tables, however large its mappings.
pid_t start_child(SpawnRequest* r, char* stack_top) {
    pid_t pid = clone(spawn_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, r);
    if (pid < 0) r->error = errno;
    return pid;
}
#endif

// The children's stacks: the spawner is stopped until its child has called
// exec, so one stack serves every start; a fatal path's start has its own.
alignas(64) char g_spawn_stack[64 * 1024];
alignas(64) char g_fatal_spawn_stack[64 * 1024];

void* spawner_main(void*) {
    PlatProcState& g = g_plat_proc;
    // No signal handler may run here: the child borrows this thread's memory.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pthread_mutex_lock(&g.lock);
    for (;;) {
        while (!g.request) pthread_cond_wait(&g.cond, &g.lock);
        SpawnRequest* r = g.request;
        g.request = nullptr;
        pthread_mutex_unlock(&g.lock);
        pid_t pid = start_child(r, g_spawn_stack + sizeof g_spawn_stack);
        pthread_mutex_lock(&g.lock);
        g.request_pid = pid;
        g.request_done = true;
        pthread_cond_broadcast(&g.cond);
    }
    return nullptr;
}

// A forked copy of the process has no spawner thread and none of the children.
void after_fork_in_child() {
    PlatProcState& g = g_plat_proc;
    pthread_mutex_init(&g.lock, nullptr);
    pthread_cond_init(&g.cond, nullptr);
    pthread_mutex_init(&g.one_start, nullptr);
    g.spawner_running = false;
    g.request = nullptr;
    g.request_done = false;
    memset(g.children, 0, sizeof g.children);
    if (g.guards_fd >= 0) close(g.guards_fd);
    g.guards = 0;
    g.guards_fd = -1;
}

void kill_children_at_exit() {
    plat_kill_children();
}

// Starts the spawner thread on first use; false when it cannot run. Called under g.lock.
bool spawner_ready() {
    PlatProcState& g = g_plat_proc;
    if (g.spawner_running) return true;
    if (!g.exit_hook) {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        atexit(kill_children_at_exit);
        g.exit_hook = true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int e = pthread_create(&t, &attr, spawner_main, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        errno = e;
        return false;
    }
    g.spawner_running = true;
    return true;
}

// A descriptor at 3 or above, so that moving it onto 0-2 in the child cannot clobber another.
int high_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void release(PlatProcess* p) {
    pthread_mutex_lock(&g_plat_proc.lock);
    p->pid = 0;
    pthread_mutex_unlock(&g_plat_proc.lock);
}

// One folder on the way down of a removal: its name in the folder above, its
// identity (to know the way back up through ".." is the way it came), and
// the names in it that could not be removed (left alone from then on).
struct RemoveLevel {
    char* name;
    dev_t dev;
    ino_t ino;
    char** kept;
    int kept_count;
};

void level_keep(RemoveLevel* l, const char* name) {
    char** grown = (char**)realloc(l->kept, (size_t)(l->kept_count + 1) * sizeof *grown);
    char* copy = strdup(name);
    if (!grown || !copy) {
        free(copy);
        if (grown) l->kept = grown;
        return;
    }
    l->kept = grown;
    l->kept[l->kept_count++] = copy;
}

bool level_kept(const RemoveLevel* l, const char* name) {
    for (int i = 0; i < l->kept_count; i++)
        if (strcmp(l->kept[i], name) == 0) return true;
    return false;
}

void level_free(RemoveLevel* l) {
    for (int i = 0; i < l->kept_count; i++) free(l->kept[i]);
    free(l->kept);
    free(l->name);
}

// Deletes every entry of the folder fd but its subfolders, and answers the
// name of the first subfolder not kept (heap), or null when none is left.
char* clear_files(int fd, RemoveLevel* l, bool* ok) {
    int list = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = list >= 0 ? fdopendir(list) : nullptr;
    if (!d) {
        if (list >= 0) close(list);
        *ok = false;
        return nullptr;
    }
    char* sub = nullptr;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) *ok = false;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || level_kept(l, e->d_name)) continue;
        if (unlinkat(fd, e->d_name, 0) == 0) continue;
        struct stat st;
        if ((errno == EISDIR || errno == EPERM) && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            sub = strdup(e->d_name);
            if (sub) break;
        }
        *ok = false;
        level_keep(l, e->d_name);
    }
    closedir(d);
    return sub;
}

// Deletes the entry name of folder dir; a folder with everything in it, at
// any depth. Links are removed as links and never followed. The walk holds
// one folder open at a time and climbs back through "..", so a tree deeper
// than the descriptor limit (an archive can make one) goes too.
bool remove_entry(int dir, const char* name) {
    if (unlinkat(dir, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    int cur = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (cur < 0 || fstat(cur, &st) != 0) {
        if (cur >= 0) close(cur);
        return false;
    }
    RemoveLevel* levels = (RemoveLevel*)calloc(16, sizeof *levels);
    int count = 0, cap = 16;
    bool ok = levels != nullptr;
    if (levels) levels[count++] = {nullptr, st.st_dev, st.st_ino, nullptr, 0};  // the top's name is the caller's
    while (count > 0) {
        RemoveLevel* top = &levels[count - 1];
        char* sub = clear_files(cur, top, &ok);
        if (sub) {
            if (count == cap) {
                RemoveLevel* grown = (RemoveLevel*)realloc(levels, (size_t)cap * 2 * sizeof *levels);
                if (!grown) {
                    free(sub);
                    ok = false;
                    break;
                }
                levels = grown;
                cap *= 2;
                top = &levels[count - 1];
            }
            int next = openat(cur, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 || fstat(next, &st) != 0) {
                ok = false;
                level_keep(top, sub);
                free(sub);
                if (next >= 0) close(next);
                continue;
            }
            close(cur);
            cur = next;
            levels[count++] = {sub, st.st_dev, st.st_ino, nullptr, 0};
            continue;
        }
        if (count == 1) break;
        // Back up one level, and only to the folder the walk came from.
        int up = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const RemoveLevel* parent = &levels[count - 2];
        if (up < 0 || fstat(up, &st) != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino) {
            if (up >= 0) close(up);
            ok = false;
            break;
        }
        close(cur);
        cur = up;
        if (unlinkat(cur, top->name, AT_REMOVEDIR) != 0) {
            ok = false;
            level_keep(&levels[count - 2], top->name);
        }
        level_free(top);
        count--;
    }
    close(cur);
    for (int i = 0; i < count; i++) level_free(&levels[i]);
    free(levels);
    return ok && unlinkat(dir, name, AT_REMOVEDIR) == 0;
}
}  // namespace

namespace {

// Hands r to the spawner thread and waits for the start: the new process's
// pid, or -1 with the error in r->error. Called under g.lock.
pid_t start_by_spawner(SpawnRequest* r) {
    PlatProcState& g = g_plat_proc;
    g.request = r;
    g.request_done = false;
    pthread_cond_broadcast(&g.cond);
    while (!g.request_done) pthread_cond_wait(&g.cond, &g.lock);
    pid_t pid = g.request_pid;
    if (pid > 0 && r->error == 0) return pid;
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (r->error == 0) r->error = EAGAIN;
    return -1;
}

// Starts the copy of this program that forks the groups' guards, unless it
// runs; false when it cannot start. Called under one_start and g.lock.
bool guards_ready(int null_fd) {
    PlatProcState& g = g_plat_proc;
    if (g.guards > 0 && waitpid(g.guards, nullptr, WNOHANG) == 0) return true;
    if (g.guards_fd >= 0) close(g.guards_fd);
    g.guards = 0;
    g.guards_fd = -1;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    int own = high_fd(ends[0]), theirs = high_fd(ends[1]);
    if (own >= 0 && theirs >= 0) {
        const char* argv[] = {"/proc/self/exe", kGroupGuards, nullptr};
        SpawnRequest r{argv, nullptr, theirs, null_fd, theirs, getpid(), 0, -1, -1};
        pid_t pid = start_by_spawner(&r);
        if (pid > 0) {
            g.guards = pid;
            g.guards_fd = own;
            own = -1;
        } else {
            errno = r.error;
        }
    }
    int e = errno;
    if (own >= 0) close(own);
    if (theirs >= 0) close(theirs);
    errno = e;
    return g.guards > 0;
}

// Starts argv with its output into out_fd and its error output into err_fd
// (both closed here; they may be the same descriptor), in envp (null: this
// process's environment).
PlatProcess* spawn_into(const char* const* argv, const char* const* envp, int out_fd, int err_fd) {
    PlatProcState& g = g_plat_proc;
    bool same = err_fd == out_fd;
    out_fd = high_fd(out_fd);
    err_fd = same ? out_fd : high_fd(err_fd);
    int null_fd = high_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int err = 0;
    PlatProcess* p = nullptr;
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
        err = errno;
    } else {
        SpawnRequest r{argv, envp, out_fd, err_fd, null_fd, getpid(), 0, -1, -1};
        pthread_mutex_lock(&g.one_start);
        pthread_mutex_lock(&g.lock);
        for (PlatProcess& c : g.children)
            if (c.pid == 0) {
                p = &c;
                break;
            }
        if (!p) {
            err = EAGAIN;
        } else if (!spawner_ready() || !guards_ready(null_fd)) {
            err = errno;
            p = nullptr;
        } else {
            r.guards_fd = g.guards_fd;
            pid_t pid = start_by_spawner(&r);
            if (pid > 0) {
                p->pid = pid;
            } else {
                err = r.error;
                p = nullptr;
            }
        }
        pthread_mutex_unlock(&g.lock);
        pthread_mutex_unlock(&g.one_start);
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0 && err_fd != out_fd) close(err_fd);
    if (null_fd >= 0) close(null_fd);
    if (!p) rt_log("[plat] could not start %s (error %lu)\n", argv[0], (unsigned long)err);
    return p;
}

// A child's output file, the program's own (nothing else standing there is
// written through or waited on); without one, the output is dropped.
int open_output(const char* path, bool append) {
    if (!path) return open("/dev/null", O_WRONLY | O_CLOEXEC);
    return plat_open_own(AT_FDCWD, path, append ? O_APPEND : O_TRUNC, 0644);
}

}  // namespace

bool plat_thread_detached(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

PlatProcess* plat_spawn(const char* const* argv, const char* out_path, bool append) {
    if (!argv || !argv[0]) return nullptr;
    int fd = open_output(out_path, append);
    return spawn_into(argv, nullptr, fd, fd);
}

PlatProcess* plat_spawn_env(const char* const* argv, const char* const* envp, const char* out_path, bool append) {
    if (!argv || !argv[0]) return nullptr;
    int fd = open_output(out_path, append);
    return spawn_into(argv, envp, fd, fd);
}

PlatProcess* plat_spawn_split(const char* const* argv, const char* out_path, const char* err_path) {
    if (!argv || !argv[0]) return nullptr;
    return spawn_into(argv, nullptr, open_output(out_path, false), open_output(err_path, true));
}

pid_t plat_spawn_unlocked(const char* const* argv) {
    if (!argv || !argv[0]) return -1;
    int null_fd = high_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd < 0) return -1;
    SpawnRequest r{argv, nullptr, STDERR_FILENO, STDERR_FILENO, null_fd, getpid(), 0, -1, -1};
    pid_t pid = start_child(&r, g_fatal_spawn_stack + sizeof g_fatal_spawn_stack);
    close(null_fd);
    if (pid > 0 && r.error != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

bool plat_find_program(const char* name, char* out, size_t size) {
    const char* path = env_get("PATH");
    if (!path || !name || !*name || strchr(name, '/')) return false;
    for (const char* p = path; *p;) {
        size_t n = strcspn(p, ":");
        // Only folders named in full: an empty or relative entry would
        // search the current folder.
        if (n > 0 && p[0] == '/' && snprintf(out, size, "%.*s/%s", (int)n, p, name) < (int)size) {
            struct stat st;
            if (stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0) return true;
        }
        p += n;
        if (*p == ':') p++;
    }
    return false;
}

int plat_child_exit(PlatProcess* p, bool wait) {
    if (!p || p->pid <= 0) return 255;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(p->pid, &st, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -1;  // still running
    if (r == p->pid) kill(-r, SIGKILL);  // what the child left running in its group, and the group's guard
    release(p);
    if (r < 0) return 255;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 255;  // ended by a signal: the answer of a crashed child
}

int plat_child_end_fd(PlatProcess* p) {
    if (!p || p->pid <= 0) return -1;
    return (int)syscall(SYS_pidfd_open, p->pid, 0);
}

int plat_child_exit_by(PlatProcess* p, uint64_t deadline_ns) {
    int ended = plat_child_end_fd(p);
    int code;
    while ((code = plat_child_exit(p, false)) == -1) {
        uint64_t now = plat_now_ns();
        if (now >= deadline_ns) break;
        uint64_t left_ms = (deadline_ns - now + 999999) / 1000000;
        if (ended >= 0) {
            pollfd end = {ended, POLLIN, 0};
            poll(&end, 1, left_ms > INT32_MAX ? INT32_MAX : (int)left_ms);  // EINTR: looked at again
        } else {
            struct timespec gap = {0, (long)(left_ms < 20 ? left_ms : 20) * 1000000L};
            nanosleep(&gap, nullptr);
        }
    }
    if (ended >= 0) close(ended);
    return code;
}

void plat_kill_child(PlatProcess* p) {
    if (!p || p->pid <= 0) return;
    kill(-p->pid, SIGKILL);
    kill(p->pid, SIGKILL);
    while (waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    release(p);
}

void plat_kill_children() {
    PlatProcState& g = g_plat_proc;
    // No lock: this also runs on fatal paths, where a lock may be held for ever.
    for (PlatProcess& c : g.children) {
        pid_t pid = __atomic_load_n(&c.pid, __ATOMIC_RELAXED);
        if (pid > 0) kill(-pid, SIGKILL);
    }
}

namespace {
// What a group's guard does when the thread that started it ends.
void end_own_group(int) {
    kill(0, SIGKILL);
}

// A guard forked for the group of a starting child: it joins the group,
// arms the group's end and answers the child with its pid (-1 when it
// cannot guard it), then waits. The fork armed nothing at its parent's end:
// the parent is looked at once the signal is armed. The runtime kills the
// group, and the guard with it, once the child has ended.
[[noreturn]] void guard_group(pid_t forker, pid_t group) {
    bool armed = setpgid(0, group) == 0 && plat_group_dies_with_parent() && getppid() == forker;
    pid_t answer = armed ? getpid() : -1;
    (void)!write(STDOUT_FILENO, &answer, sizeof answer);
    if (!armed) _exit(1);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    for (;;) pause();
}
}  // namespace

bool plat_group_dies_with_parent() {
    // SIGHUP replaces the signal a start armed at the parent's end (SIGKILL)
    // only once its handler is in place, so no moment is left unguarded.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = end_own_group;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGHUP, &sa, nullptr) == 0 && prctl(PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0) == 0;
}

// The copy of this program that forks the groups' guards: for each group
// (a pid on its socket, standard input and output) one guard, which answers
// there itself. It dies with the runtime's spawner thread (the signal armed
// at its start), and its guards with it. This runs ahead of every
// initialiser of default priority.
__attribute__((constructor(101))) static void group_guards(int argc, char** argv, char**) {
    if (argc != 2 || strcmp(argv[1], kGroupGuards) != 0) return;
    signal(SIGCHLD, SIG_IGN);  // a guard that ends is gone at once, with nothing to wait for
    pid_t self = getpid();
    for (;;) {
        pid_t group;
        ssize_t n = recv(STDIN_FILENO, &group, sizeof group, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n != (ssize_t)sizeof group) _exit(0);  // the runtime has gone
        pid_t pid = fork();
        if (pid == 0) guard_group(self, group);
        if (pid < 0) (void)!write(STDOUT_FILENO, &pid, sizeof pid);
    }
}

void plat_restart(const char* const* argv) {
    // Without arguments: this process's own command line.
    static char cmdline[65536];
    static const char* own[1024];
    if (!argv) {
        int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
        close(fd);
        if (n <= 0) return;
        cmdline[n] = 0;
        int count = 0;
        for (ssize_t i = 0; i < n && count < 1023; i += (ssize_t)strlen(cmdline + i) + 1) own[count++] = cmdline + i;
        own[count] = nullptr;
        argv = own;
    }
    fflush(stdout);
    fflush(stderr);
    // The console where FATAL lines go stays open for the new program, which
    // finds its number in the environment (plat_init).
    int console = plat_console_fd();
    char number[16];
    if (console >= 0) {
        snprintf(number, sizeof number, "%d", console);
        setenv("QUINSTREL_LOG_CONSOLE", number, 1);
        fcntl(console, F_SETFD, 0);
    }
    sigset_t none, old;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old);
    execv("/proc/self/exe", (char* const*)argv);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (console >= 0) {
        fcntl(console, F_SETFD, FD_CLOEXEC);
        unsetenv("QUINSTREL_LOG_CONSOLE");
    }
    errno = e;
}

bool plat_remove_tree(const char* path) {
    if (!path || !*path) return false;
    char buf[4096];
    size_t len = strlen(path);
    if (len >= sizeof buf) return false;
    memcpy(buf, path, len + 1);
    // "dir/" would name what a link points to: remove trailing slashes first.
    while (len > 1 && buf[len - 1] == '/') buf[--len] = 0;
    char* slash = strrchr(buf, '/');
    const char* name = slash ? slash + 1 : buf;
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    int dir;
    if (!slash) {
        dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        *slash = 0;
        dir = open(slash == buf ? "/" : buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) return false;
    bool ok = remove_entry(dir, name);
    close(dir);
    return ok;
}

bool plat_remove_tree_at(int dir, const char* name) {
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return remove_entry(dir, name);
}

void plat_kill_self(int status) {
    _exit(status);
}

void plat_exit_handler_add(void (*fn)(int status, void* arg)) {
    on_exit(fn, nullptr);
}

bool plat_exit_step_add(void (*fn)(int status)) {
    PlatExitState& e = g_plat_exit;
    int n = e.count.load(std::memory_order_acquire);
    if (n == kMaxExitSteps) {
        rt_log("[plat] no room for another exit step\n");
        return false;
    }
    e.steps[n] = fn;
    e.count.store(n + 1, std::memory_order_release);
    return true;
}

void plat_exit(int status) {
    PlatExitState& e = g_plat_exit;
    pid_t self = gettid(), none = 0;
    if (e.ending.compare_exchange_strong(none, self)) {
        int n = e.count.load(std::memory_order_acquire);
        for (int i = 0; i < n; i++) e.steps[i](status);
    } else if (none != self) {
        // Another thread ends the process already (exit is not for two
        // threads at once): this one stays here until the process is gone.
        for (;;) pause();
    }
    exit(status);
}

uint64_t plat_working_set(uint64_t* out) {
    if (out) *out = 0;
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    unsigned long long size = 0, resident = 0;
    if (sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE);
}

int plat_cpu_count() {
    // The kernel refuses a mask smaller than its own (EINVAL): double it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int rc = sched_getaffinity(0, size, set);
        int err = errno;
        int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return count;
        if (rc == 0 || err != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : online > 65536 ? 65536 : (int)online;
}
