// The runtime's one logger and its fatal stop.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes one printf-style line (at most 4095 characters) to standard error in a
// single write. The text starts with a component tag ("[kernel] ") and the
// caller supplies the trailing newline. With RAVOVE_LOG_TIME set, each line is
// prefixed with the seconds since the first line ("%8.3f ").
void rt_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// rt_log for one line of ready text (with its newline), by calls that are
// safe in a signal handler only: no formatting, no lock, no allocation. The
// time prefix shows when a line before it has read the setting.
void rt_log_signal_safe(const char* text);

// Outside text (names from files, archives, mod.info, servers) for a log
// line: every control byte (below 0x20, and 0x7F) becomes "?", so the text
// can neither end its line nor start one of its own with a forged level tag;
// cut to fit size (at least 1). Returns out.
const char* rt_log_shown(const char* text, char* out, size_t size);

// Once standard error goes to the log file: the descriptor of the standard
// error the program was started with, which gets every "FATAL" line too.
void rt_log_console(int fd);

// rt_log, and the same text on the standard error the program was started
// with once that went to the log: the few lines a player runs the program
// for (where the game and the log are, how the run ended).
void rt_log_terminal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The end of every fatal path; the caller has already logged its "FATAL: " line.
// Prints the crash report and aborts the process. The report gets ten seconds
// (a lock the failed thread holds may stop it: it is then cut short), the
// crash dialog after it five minutes and a half at most.
[[noreturn]] void rt_fatal();
