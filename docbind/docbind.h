// docbind: the document assembler.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The assembled document: a descriptor with one output buffer in front of it.
// After the first failed write nothing more is written; the failure has then
// been reported once with the document's name.
struct doc {
    const char *name; // out_file as given
    int fd;
    dev_t dev; // identity of the document, so that a walk never copies it
    ino_t ino;
    bool failed;
    std::size_t len;
    char buf[1 << 17];
};

// Creates or truncates the document; false with errno set.
bool doc_open(doc *d, const char *name);
// The document on fd, open for writing at its start, as it is; it is closed
// on failure, and by doc_close. False with errno set.
bool doc_adopt(doc *d, int fd, const char *name);
// Appends n bytes; false once the document has failed.
bool doc_write(doc *d, const char *p, std::size_t n);
bool doc_puts(doc *d, const char *s);
// Writes out the buffer; false once the document has failed.
bool doc_flush(doc *d);
// Flushes and closes; false if the document failed at any point.
bool doc_close(doc *d);

// Exit status of the run: 1 once a failure has been reported by fail().
extern int status;
// The one way a failure that changes the exit status is reported: the
// system's error report with `what` as its text, and the status becomes 1.
void fail(const char *what);

// Opens the entry `name` of the directory dirfd for reading, with `flags`
// (such as O_NOFOLLOW) added: a FIFO without waiting for a writer, a file
// under a write lease once the lease is broken. The descriptor may keep
// O_NONBLOCK. -1 with errno set.
int open_entry(int dirfd, const char *name, int flags);

// Opens the section directory at `path` and takes a shared flock on it,
// waiting for a docgen that removes it: the directory held is the one the
// path names once the lock is had, and no docgen removes it while it stays
// open. -1 with errno set.
int open_section(const char *path);

// Writes the whole document into d: each section's heading, then its entry
// blocks. section[s] is its directory, open (and left open), or -1: then
// the path shown[s] is opened by open_section when that section's turn
// comes. shown[s] names it in reports. False when the run must end.
bool bind_document(doc *d, const int section[2], const char *const shown[2]);
// Appends an entry block for every entry of the section directory open on
// `dir`, which the walk takes over and closes; `shown` names it in reports.
// False when the run must end: the directory cannot be entered or read from
// the start, or the document failed.
bool walk_section(int dir, const char *shown, doc *d);
// Appends the entry block of the entry `name` of the directory dirfd, if it
// names a regular file other than the document. False once the document
// has failed.
bool append_entry(int dirfd, const char *name, doc *d);

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed: the
// document or an entry file opened on descriptor 2 would take in the reports.
// Descriptor 0 gets it for reading, as standard input is meant to be; docsift
// opens it for writing only, so that its closed standard input, which it
// reads, still fails as closed. docsift has its own copy of this guard: the
// two programs share no code, only the file system. docgen, which runs
// docbind's walk, starts with this one. False when a descriptor stays closed.
bool cover_closed_standard_descriptors();
