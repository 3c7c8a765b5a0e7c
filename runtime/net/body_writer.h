// Writes a download's body into its file on a thread of its own, so that
// receiving and decrypting the next pieces goes on while the file system
// takes the last ones. The caller fills one piece at a time and hands it
// over; a few pieces are in flight at most, each written whole and in order.
//
// One caller thread per writer. A write that fails ends the writing: every
// later piece is dropped and the caller learns of it at the next piece or at
// the finish.
#pragma once

#include <cstddef>

struct BodyWriter;

// A writer into fd (left open) with pieces of piece_size bytes; null when
// the memory or the thread cannot be had.
BodyWriter* body_writer_start(int fd, size_t piece_size);

// The piece to fill next, once the writer has let go of it; null after a
// write failed.
char* body_writer_piece(BodyWriter* w);

// Hands the first n bytes of the piece last given by body_writer_piece to
// the writer (n == 0 hands nothing).
void body_writer_submit(BodyWriter* w, size_t n);

// Waits until every piece handed over is written, ends the thread and frees
// the writer. True when every write succeeded.
bool body_writer_finish(BodyWriter* w);
