// floor_walk OUT_FILE
//
// The least work that a docbind run can cost with read(2) and write(2): the same document as
// docbind's from the same sections, DOCBIND_ROOT_BASE "/doc/efun" and "/doc/lfun". Per entry
// file: readdir, open, fstat, then read(2) straight into one 128 KiB output buffer, which
// gathers the heading lines and the bytes and goes out with write(2) whenever it is full.
// A file is read only up to the size fstat gave, so a small file costs one read. floor_regen
// writes its document with the same code (built with FLOOR_REGEN, which leaves out main).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_walk.h"

#ifndef DOCBIND_ROOT_BASE
#error "DOCBIND_ROOT_BASE must name the directory that holds doc/efun and doc/lfun"
#endif

namespace {

constexpr std::size_t cap = 128 * 1024;
char out_buf[cap];
std::size_t used = 0;
int out_fd = -1;
const char *out_name = "";
struct stat out_st;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "floor_walk: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void flush()
{
    std::size_t done = 0;
    while (done < used) {
        const ssize_t n = write(out_fd, out_buf + done, used - done);
        if (n == 0)
            errno = ENOSPC; // nothing stored and no error: trying again would never end
        if (n <= 0)
            die(out_name);
        done += static_cast<std::size_t>(n);
    }
    used = 0;
}

void put(const char *s, std::size_t n)
{
    if (cap - used < n)
        flush();
    std::memcpy(out_buf + used, s, n);
    used += n;
}

void put_heading(const char *name)
{
    static constexpr char head[] = ".SH    4 \"";
    put(head, sizeof head - 1);
    put(name, std::strlen(name));
    put("\"\n", 2);
}

// Copies up to `size` bytes of fd into the output buffer; stops early at end of file.
void copy(int fd, off_t size, const char *name)
{
    while (size > 0) {
        if (used == cap)
            flush();
        std::size_t want = cap - used;
        if (static_cast<off_t>(want) > size)
            want = static_cast<std::size_t>(size);
        const ssize_t n = read(fd, out_buf + used, want);
        if (n < 0) {
            std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
            return;
        }
        if (n == 0)
            return;
        used += static_cast<std::size_t>(n);
        size -= n;
    }
}

void walk(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir) {
        std::fprintf(stderr, "No such directory '%s'\n", path);
        std::exit(1);
    }
    if (chdir(path) != 0)
        die(path);
    while (const dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || !std::strcmp(name, "README"))
            continue;
        const int fd = open(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            !(st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino)) {
            put_heading(name);
            copy(fd, st.st_size, name);
        }
        close(fd);
    }
    closedir(dir);
}

} // namespace

void write_document(const char *out)
{
    static constexpr char root[] = DOCBIND_ROOT_BASE "/doc";
    static constexpr char efun[] = DOCBIND_ROOT_BASE "/doc/efun";
    static constexpr char lfun[] = DOCBIND_ROOT_BASE "/doc/lfun";

    struct stat root_st;
    if (stat(root, &root_st) != 0)
        die(root);
    out_name = out;
    out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0 || fstat(out_fd, &out_st) != 0)
        die(out);

    put(".SH   3 \"efuns\"\n", 16);
    walk(efun);
    put(".SH   3 \"lfuns\"\n", 16);
    walk(lfun);
    flush();
    if (close(out_fd) != 0)
        die(out);
}

#if !defined(FLOOR_REGEN)
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: floor_walk OUT_FILE\n", stderr);
        return 2;
    }
    write_document(argv[1]);
    return 0;
}
#endif
