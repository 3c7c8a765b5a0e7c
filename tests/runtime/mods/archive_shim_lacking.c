/* A stand-in archive library for the unpacker's tests: it has the reading
   calls but lacks archive_entry_filetype, so the unpacker must not use it. */
void* archive_read_new(void) { return 0; }
int archive_read_support_filter_all(void* a) { return a ? 0 : -30; }
int archive_read_support_format_all(void* a) { return a ? 0 : -30; }
int archive_read_open_filename(void* a, const char* f, unsigned long b) { return a && f && b ? 0 : -30; }
int archive_read_next_header(void* a, void** e) { return a && e ? 1 : -30; }
long archive_read_data(void* a, void* b, unsigned long n) { return a && b && n ? 0 : -30; }
int archive_read_free(void* a) { return a ? 0 : -30; }
const char* archive_entry_pathname(void* e) { return e ? "x" : 0; }
