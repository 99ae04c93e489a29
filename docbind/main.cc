// docbind OUT_FILE: joins the entry files of the efun and lfun section
// directories into one document with heading lines.
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

#include "docbind.h"

#ifndef DOCBIND_ROOT_BASE
#define DOCBIND_ROOT_BASE "/mud/mudlib"
#endif

namespace {

// Absolute: the document's name is the only one that resolves against the
// directory docbind was started in.
#define DOCBIND_ROOT DOCBIND_ROOT_BASE "/doc"
constexpr const char root[] = DOCBIND_ROOT;
constexpr const char efun_dir[] = DOCBIND_ROOT "/efun";
constexpr const char lfun_dir[] = DOCBIND_ROOT "/lfun";

doc document;

} // namespace

int main(int argc, char **argv)
{
    if (!cover_closed_standard_descriptors())
        return 1; // with no standard error to tell it on
    // A write past the file size limit then fails with EFBIG and is reported
    // like a full disk, instead of killing the run without a word. SIGPIPE
    // keeps its default: like any filter, docbind ends when the reader of
    // its document has gone. (docsift sets up its signals with a copy of
    // its own; the two programs share no code.)
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        std::perror("SIGXFSZ");
        return 1;
    }
    if (argc != 2) {
        // Linux starts a program given no arguments at all with an empty name.
        const char *self =
            argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "docbind";
        std::fprintf(stderr, "Usage: %s out_file\n", self);
        return 1;
    }
    struct stat st;
    if (stat(root, &st) != 0) {
        std::perror(root);
        return 1;
    }
    // Opened before the first walk, so a relative name resolves where we started.
    if (!doc_open(&document, argv[1])) {
        std::perror(argv[1]);
        return 1;
    }
    // Each section is opened when its turn comes, under its lock.
    constexpr int by_path[2] = {-1, -1};
    constexpr const char *section_dir[2] = {efun_dir, lfun_dir};
    const bool ok = bind_document(&document, by_path, section_dir);
    // Every byte written so far stays in the document, whatever ended the run.
    if (!doc_close(&document) || !ok)
        status = 1;
    return status;
}
