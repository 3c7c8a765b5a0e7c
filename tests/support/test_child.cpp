/*
 * Starts child processes for tests in three ways: run_test_child executes a test program again
 * with a rebuilt environment, run_forked runs a function in a plain fork, and run_program spawns a
 * program found on PATH. Each collects the child's output through a pipe, or a file, and then
 * reaps the child with waitpid, so every call blocks until the child has ended.
 */
#include "test_child.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char* test_child_mode() {
    return getenv("CORVALE_TEST_CHILD");
}

TestChildResult run_test_child(const char* mode, const std::vector<std::string>& env,
                               const char* stderr_path, const char* program) {
    TestChildResult r;
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        // These inherited entries are dropped, and CORVALE_TEST_CHILD as well, since it is added
        // again below with the new mode.
        if (!strncmp(*e, "RAVOVE_LOG_TIME=", 16) || !strncmp(*e, "CI=", 3) ||
            !strncmp(*e, "DISPLAY=", 8) || !strncmp(*e, "WAYLAND_DISPLAY=", 16) ||
            !strncmp(*e, "CORVALE_TEST_CHILD=", 19))
            continue;
        // An entry the caller gives replaces the inherited one of its name.
        const char* eq = strchr(*e, '=');
        // name reaches up to and including '=', so an inherited "CI=1" is replaced by a given
        // "CI=0" but not by "CIX=1"; an entry without '=' is compared whole.
        size_t name = eq ? (size_t)(eq - *e) + 1 : strlen(*e);
        bool given = false;
        for (const std::string& s : env) given = given || s.compare(0, name, *e, name) == 0;
        if (!given) envs.push_back(*e);
    }
    envs.push_back(std::string("CORVALE_TEST_CHILD=") + mode);
    for (const std::string& s : env) envs.push_back(s);
    std::vector<char*> envp;
    // envp points into the strings held by envs, so envs must outlive the execve below.
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pfd[2] = {-1, -1};
    int out_fd = -1;
    if (stderr_path) {
        // O_CLOEXEC keeps this file and the pipe out of the new program; only the copy that dup2
        // makes as standard error stays open across exec.
        out_fd = open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // On failure the result keeps status -1 and an empty err.
        if (out_fd < 0) return r;
    } else if (pipe2(pfd, O_CLOEXEC) != 0) {
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int fd = stderr_path ? out_fd : pfd[1];
        dup2(fd, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
        }
        char self[] = "test-child";
        char* argv[] = {self, nullptr};
        // argv[0] is always "test-child", so the mode reaches the child only through its
        // environment; _exit after a failed execve keeps the child from running this process's
        // test code or destructors.
        execve(program ? program : "/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    if (stderr_path) {
        close(out_fd);
    } else {
        // The write end must be closed here, or the read loop would never see end of file while
        // this process still held it.
        close(pfd[1]);
        char buf[65536];
        for (;;) {
            ssize_t n = read(pfd[0], buf, sizeof buf);
            if (n > 0) {
                r.err.append(buf, (size_t)n);
                continue;
            }
            // A read interrupted by a signal is retried; end of file or any other error ends the
            // reading.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close(pfd[0]);
    }
    // A failed fork leaves pid at -1: there is no wait and status stays -1.
    if (pid > 0) waitpid(pid, &r.status, 0);
    if (stderr_path) {
        // The file is read back only after the child has ended, so err holds everything it wrote.
        int fd = open(stderr_path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
            close(fd);
        }
    }
    return r;
}

ForkedChild run_forked(const std::function<int()>& fn, bool with_stdout) {
    ForkedChild c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    // Pending stdio buffers are flushed before the fork, so the child does not write this
    // process's buffered data a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (with_stdout) dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    // Closing the parent's write end lets the read below reach end of file once the child exits.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) c.out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 9 gives code 137.
    c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

ProgramResult run_program(const std::vector<std::string>& args) {
    ProgramResult r;
    if (args.empty()) return r;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for argv[0]; the pipe's O_CLOEXEC ends leave only the duplicated
    // standard output open in the child.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return r;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) r.out.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipefd[0]);
    int st = 0;
    // status stays -1 when waitpid fails or a signal ended the program.
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}
