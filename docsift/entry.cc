// The entry writer: splits a description block at its first "public", takes
// the function name from the declaration and appends one entry to the file of
// that name.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "docsift.h"

namespace {

constexpr std::size_t name_size = 100; // a name of at most 99 bytes and its NUL

iovec piece(const char *p, std::size_t n)
{
    return iovec{const_cast<char *>(p), n};
}

iovec piece(std::string_view s)
{
    return piece(s.data(), s.size());
}

// Writes all of iov, going on after a short write; false with errno set.
bool write_all(int fd, iovec *iov, int cnt)
{
    while (cnt > 0) {
        ssize_t put = cnt == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, cnt);
        if (put < 0)
            return false;
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        auto left = static_cast<std::size_t>(put);
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// One entry, handed to the file in one write on a descriptor opened for
// appending: entries from parallel runs into the same entry file then never
// interleave or tear.
void write_entry(const char *name, const char *decl, const char *desc, std::size_t desc_len)
{
    char digits[24];
    auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, line_count - 1);
    (void)ec; // 24 bytes hold any 64-bit number

    iovec iov[8];
    int cnt = 0;
    iov[cnt++] = piece(decl, std::strlen(decl));
    if (dfile != nullptr) {
        iov[cnt++] = piece("\n/*\n * Source: ");
        iov[cnt++] = piece(dfile, std::strlen(dfile));
        iov[cnt++] = piece("\n * Line: ");
    } else {
        iov[cnt++] = piece("\n/*\n * Line: ");
    }
    iov[cnt++] = piece(digits, static_cast<std::size_t>(digits_end - digits));
    iov[cnt++] = piece("\n *\n * Description:");
    iov[cnt++] = piece(desc, desc_len);
    iov[cnt++] = piece("\n\n");

    // An entry that fits a small buffer goes out as one plain write: the
    // kernel copies one piece faster than eight. Larger ones (a long source
    // name) are gathered by the kernel, still in one call.
    char flat[4096];
    std::size_t total = 0;
    for (int i = 0; i < cnt; ++i)
        total += iov[i].iov_len;
    if (total <= sizeof flat) {
        char *at = flat;
        for (int i = 0; i < cnt; ++i) {
            std::memcpy(at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        iov[0] = piece(flat, total);
        cnt = 1;
    }

    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) {
        std::perror(name);
        status = 1;
        return;
    }
    if (!write_all(fd, iov, cnt)) {
        std::perror(name);
        status = 1;
        close(fd);
        return;
    }
    if (close(fd) != 0) {
        std::perror(name);
        status = 1;
    }
}

} // namespace

char *backstrchr(char *pos, int c)
{
    const auto ch = static_cast<char>(c);
    for (;; --pos) {
        if (*pos == '\0')
            return nullptr;
        if (*pos == ch)
            return pos;
    }
}

void make_desc(char *block)
{
    constexpr std::string_view word = "public";
    char *pub = block;
    while ((pub = std::strchr(pub, word[0])) != nullptr &&
           std::strncmp(pub, word.data(), word.size()) != 0)
        ++pub;
    if (pub == nullptr)
        return;
    *pub = '\0'; // ends the description text
    char *decl = pub + word.size();

    char *paren = std::strchr(decl, '(');
    if (paren == nullptr)
        return;
    // The name starts after the nearest blank or line feed before the "(";
    // both searches stop at the NUL that ends the description text.
    char *blank = backstrchr(paren, ' ');
    char *lf = backstrchr(paren, '\n');
    char *sep = blank == nullptr ? lf : lf == nullptr ? blank : blank > lf ? blank : lf;
    if (sep == nullptr)
        return;

    char *name_start = sep + 1;
    auto len = static_cast<std::size_t>(paren - name_start);
    // An empty name or one with a slash names no file in the directory.
    if (len == 0 || std::memchr(name_start, '/', len) != nullptr)
        return;
    if (len >= name_size) {
        report_block("function name longer than 99 bytes, dropped");
        return;
    }
    char name[name_size];
    std::memcpy(name, name_start, len);
    name[len] = '\0';
    write_entry(name, decl, block, static_cast<std::size_t>(pub - block));
}
