/*
 * Moves a download body to its file through a ring of kPieces buffers and one writer thread. The
 * caller takes the next free buffer from body_writer_piece, fills it and hands it over with
 * body_writer_submit; the thread writes the handed buffers in order. The two counters handed and
 * written, guarded by lock and signalled through changed, are all the sides share.
 * body_writer_finish drains every handed piece, joins the thread and frees everything.
 */
#include "net/body_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "platform/plat.h"

namespace {

constexpr int kPieces = 4;

}  // namespace

struct BodyWriter {
    int fd = -1;
    size_t piece_size = 0;
    char* pieces = nullptr;  // kPieces * piece_size
    pthread_t thread;
    std::mutex lock;
    std::condition_variable changed;
    // Pieces are used in turn: piece k lives at (k % kPieces).
    uint64_t handed = 0;   // pieces handed over
    // handed - written stays between 0 and kPieces, so the pieces in flight never share a slot.
    uint64_t written = 0;  // pieces the thread is done with
    size_t length[kPieces] = {};
    bool failed = false;
    bool closing = false;
};

namespace {

void* writer_thread(void* arg) {
    BodyWriter* w = (BodyWriter*)arg;
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->changed.wait(hold, [w] { return w->written < w->handed || w->closing; });
        // The thread exits only when closing and nothing handed is left, so finish waits for every
        // submitted piece.
        if (w->written == w->handed) return nullptr;  // closing, nothing left
        int at = (int)(w->written % kPieces);
        // After a failure the thread still counts each piece as written, so callers waiting in
        // body_writer_piece or finish are not left waiting.
        bool skip = w->failed;
        hold.unlock();
        // The caller does not touch a piece between handing it over and getting it back.
        bool ok = skip || plat_write_all(w->fd, w->pieces + (size_t)at * w->piece_size, w->length[at]);
        hold.lock();
        if (!ok) w->failed = true;
        w->written++;
        w->changed.notify_all();
    }
}

}  // namespace

BodyWriter* body_writer_start(int fd, size_t piece_size) {
    BodyWriter* w = new (std::nothrow) BodyWriter;
    if (!w) return nullptr;
    w->fd = fd;
    w->piece_size = piece_size;
    w->pieces = (char*)malloc(kPieces * piece_size);
    if (!w->pieces || pthread_create(&w->thread, nullptr, writer_thread, w) != 0) {
        free(w->pieces);
        delete w;
        return nullptr;
    }
    return w;
}

char* body_writer_piece(BodyWriter* w) {
    std::unique_lock<std::mutex> hold(w->lock);
    // For example, with handed 5 and written 1, all four slots are busy, so this waits until piece
    // 1 is done and then returns slot 5 % 4 = 1.
    w->changed.wait(hold, [w] { return w->handed - w->written < kPieces || w->failed; });
    if (w->failed) return nullptr;
    return w->pieces + (size_t)(w->handed % kPieces) * w->piece_size;
}

void body_writer_submit(BodyWriter* w, size_t n) {
    // Handing nothing leaves handed unchanged, so the next body_writer_piece returns the same
    // slot.
    if (n == 0) return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->length[w->handed % kPieces] = n;
        w->handed++;
    }
    w->changed.notify_all();
}

bool body_writer_finish(BodyWriter* w) {
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->closing = true;
    }
    w->changed.notify_all();
    pthread_join(w->thread, nullptr);
    // The thread has been joined, so failed can be read without the lock.
    bool ok = !w->failed;
    free(w->pieces);
    delete w;
    return ok;
}
