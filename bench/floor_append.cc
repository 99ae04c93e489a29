// floor_append DOC_DIR MANIFEST
//
// The least work that the entries of a docsift run can cost: change to DOC_DIR, then for
// every entry of MANIFEST (see bench_gen) exactly one open(O_WRONLY|O_APPEND|O_CREAT, 0666),
// one write and one close of the entry file. The entries come ready-made from the manifest,
// which is read in 64 KiB pieces, so the entry files end up byte for byte as docsift's.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece = 64 * 1024;
char buf[piece];
std::size_t have = 0; // bytes in buf
std::size_t at = 0;   // first byte not used yet
int manifest = -1;
const char *manifest_name = "";

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "floor_append: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void bad_manifest()
{
    std::fprintf(stderr, "floor_append: %s: not a manifest\n", manifest_name);
    std::exit(1);
}

// Makes at least `want` bytes stand at buf + at, unless the manifest ends first.
void fill(std::size_t want)
{
    if (have - at >= want)
        return;
    std::memmove(buf, buf + at, have - at);
    have -= at;
    at = 0;
    while (have < want) {
        const ssize_t n = read(manifest, buf + have, piece - have);
        if (n < 0)
            die(manifest_name);
        if (n == 0)
            return;
        have += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: floor_append DOC_DIR MANIFEST\n", stderr);
        return 2;
    }
    manifest_name = argv[2];
    manifest = open(argv[2], O_RDONLY);
    if (manifest < 0)
        die(argv[2]);
    if (chdir(argv[1]) != 0)
        die(argv[1]);
    int status = 0;
    for (;;) {
        // Header "<size> <name>\n": a decimal size and a name of at most 255 bytes.
        fill(300);
        if (at == have)
            break;
        char *head = buf + at;
        char *nl = static_cast<char *>(std::memchr(head, '\n', have - at));
        if (!nl)
            bad_manifest();
        *nl = '\0';
        char *name = nullptr;
        const unsigned long size = std::strtoul(head, &name, 10);
        if (*name != ' ' || size > piece / 2)
            bad_manifest();
        ++name;
        // The name is copied out: filling the buffer for the entry may move it.
        char name_copy[256];
        const std::size_t name_len = static_cast<std::size_t>(nl - name);
        if (name_len == 0 || name_len >= sizeof name_copy)
            bad_manifest();
        std::memcpy(name_copy, name, name_len + 1);
        at = static_cast<std::size_t>(nl + 1 - buf);
        fill(size);
        if (have - at < size)
            bad_manifest();

        const int fd = open(name_copy, O_WRONLY | O_APPEND | O_CREAT, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", name_copy, std::strerror(errno));
            status = 1;
        } else {
            if (write(fd, buf + at, size) != static_cast<ssize_t>(size)) {
                std::fprintf(stderr, "%s: %s\n", name_copy, std::strerror(errno));
                status = 1;
            }
            if (close(fd) != 0) {
                std::fprintf(stderr, "%s: %s\n", name_copy, std::strerror(errno));
                status = 1;
            }
        }
        at += size;
    }
    return status;
}
