// OUT_FILE and the page's FILE: what the run refuses to replace, and the
// new file, which no one else can hold: nameless (O_TMPFILE) while it is
// written, or, where the file system has no such file, under a new name
// made with O_EXCL.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "docgen.h"

const out_kind document_kind = {"document", ".SH   3 \"efuns\"\n", ".SH   3 \\\"efuns\\\"",
                                ".docgen-doc."};
const out_kind page_kind = {"page", "<!DOCTYPE html>", "<!DOCTYPE html>", ".docgen-page."};

namespace {

bool same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reports "SHOWN: " and err's text; 1, the status of a failed run.
int failure(const char *shown, int err)
{
    complain("%s: %s", shown, std::strerror(err));
    return 1;
}

constexpr const char *own_name[] = {staging, old, held_dir};

// Whether the directory `at` is one that OUT_FILE may not lie in: a live
// section, which the switch moves, or one of the run's own generations.
// 0, or the exit status after a report.
int forbidden(const generation &g, const out_doc *d, const struct stat &at)
{
    struct stat st;
    for (int s = 0; s < sections; ++s) {
        if (g.live[s] >= 0 && fstat(g.live[s], &st) == 0 && same(st, at)) {
            complain("%s: lies in the %s section, which the run replaces", d->shown,
                     section_name[s]);
            return 1;
        }
    }
    for (const char *name : own_name) {
        if (fstatat(g.root, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same(st, at)) {
            complain("%s: lies in %s/%s, which the run removes", d->shown, g.root_path, name);
            return 2;
        }
    }
    return 0;
}

// OUT_FILE's name and its directory and each one above it, up to /.
int check_place(const generation &g, const out_doc *d, const char *dir)
{
    struct stat root_st, st, up;
    if (fstat(g.root, &root_st) != 0 || fstat(d->dir, &st) != 0)
        return failure(dir, errno);
    for (const char *name : own_name) {
        if (same(st, root_st) && std::strcmp(d->base, name) == 0) {
            complain("%s: one of docgen's own names in %s; it would be removed", d->shown,
                     g.root_path);
            return 2;
        }
    }
    // Even where the section is not made yet: the switch would put it there.
    for (const char *name : section_name) {
        if (same(st, root_st) && std::strcmp(d->base, name) == 0) {
            complain("%s: the name of the %s section in %s; the section goes there", d->shown, name,
                     g.root_path);
            return 2;
        }
    }
    for (owned_fd at{-1};;) {
        if (const int status = forbidden(g, d, st); status != 0)
            return status;
        owned_fd parent{openat(at.fd < 0 ? d->dir : at.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (parent.fd < 0 || fstat(parent.fd, &up) != 0)
            return failure(dir, errno);
        if (same(up, st))
            return 0; // "/" is its own parent
        st = up;
        std::swap(at.fd, parent.fd); // the one below closes with parent
    }
}

// A file at d's place: a regular file, none of the sources, and empty or
// of d's kind; a symbolic link there is replaced, not followed.
int check_existing(const run_plan &plan, int start_dir, const out_doc *d)
{
    struct stat st;
    if (fstatat(d->dir, d->base, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : failure(d->shown, errno);
    if (S_ISLNK(st.st_mode))
        return 0;
    if (S_ISDIR(st.st_mode))
        return failure(d->shown, EISDIR);
    if (!S_ISREG(st.st_mode)) {
        complain("%s: not a regular file; docgen replaces only a %s", d->shown, d->kind->word);
        return 2;
    }
    for (int s = 0; s < sections; ++s) {
        for (std::size_t i = 0; i < plan.sources[s].count; ++i) {
            struct stat src;
            if (fstatat(start_dir, plan.sources[s].path[i], &src, 0) == 0 && same(src, st)) {
                complain("%s: is the source %s; docgen would replace it", d->shown,
                         plan.sources[s].path[i]);
                return 2;
            }
        }
    }
    if (st.st_size == 0)
        return 0;
    char head[32];
    const std::size_t want = std::strlen(d->kind->head);
    const owned_fd fd{
        openat(d->dir, d->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    const ssize_t got = fd.fd < 0 ? -1 : pread(fd.fd, head, want, 0);
    if (got < 0)
        return failure(d->shown, errno);
    if (got != static_cast<ssize_t>(want) || std::memcmp(head, d->kind->head, want) != 0) {
        const char *word = d->kind->word;
        complain("%s: neither empty nor a %s (it does not begin with \"%s\"); docgen replaces "
                 "only a %s",
                 d->shown, word, d->kind->head_shown, word);
        return 2;
    }
    return 0;
}

// Gives d->tmp name after name of the run's own until make() takes one
// (false with EEXIST: taken already); false after a report.
template <class F> bool new_name(out_doc *d, F make)
{
    for (unsigned n = 0;; ++n) {
        std::snprintf(d->tmp, sizeof d->tmp, "%s%ld.%u", d->kind->tmp, static_cast<long>(getpid()),
                      n);
        if (make())
            return true;
        if (errno != EEXIST || n == 1000) {
            d->tmp[0] = '\0';
            return fail_at(d->shown);
        }
    }
}

} // namespace

int check_out_file(const run_plan &plan, const generation &g, int start_dir, out_doc *d,
                   const out_doc *other)
{
    const char *out = d->shown;
    const char *slash = std::strrchr(out, '/');
    const char *base = slash != nullptr ? slash + 1 : out;
    // Its directory: "." for a bare name, "/" for one right below it.
    const std::size_t dir_len =
        slash == nullptr || slash == out ? 1 : static_cast<std::size_t>(slash - out);
    char dir[PATH_MAX];
    if (std::strlen(base) >= sizeof d->base || dir_len + 2 > sizeof dir)
        return failure(out, ENAMETOOLONG);
    if (base[0] == '\0')
        return failure(out, EISDIR);
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(dir_len), slash == nullptr ? "." : out);
    std::strcpy(d->base, base);
    d->dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d->dir < 0)
        return failure(dir, errno);
    struct stat at, other_at;
    if (other != nullptr && std::strcmp(other->base, d->base) == 0 && fstat(d->dir, &at) == 0 &&
        fstat(other->dir, &other_at) == 0 && same(at, other_at)) {
        complain("%s: is %s too; the %s needs a file of its own", out, other->shown, d->kind->word);
        return 2;
    }
    const int status = check_place(g, d, dir);
    return status != 0 ? status : check_existing(plan, start_dir, d);
}

bool create_document(out_doc *d)
{
    d->fd = openat(d->dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (d->fd >= 0)
        return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail_at(d->shown);
    return new_name(d, [d] {
        d->fd = openat(d->dir, d->tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return d->fd >= 0;
    });
}

bool name_document(out_doc *d)
{
    if (d->tmp[0] != '\0')
        return true; // made with its name
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", d->fd);
    // By the descriptor itself where the runner may (CAP_DAC_READ_SEARCH), else through /proc.
    return new_name(d, [d, &proc] {
        return linkat(d->fd, "", d->dir, d->tmp, AT_EMPTY_PATH) == 0 ||
               (errno == ENOENT && linkat(AT_FDCWD, proc, d->dir, d->tmp, AT_SYMLINK_FOLLOW) == 0);
    });
}

bool publish_document(out_doc *d, bool undoable)
{
    if (renameat2(d->dir, d->tmp, d->dir, d->base, RENAME_EXCHANGE) == 0) {
        d->published = d->replaced = true;
        return true;
    }
    // Nothing there to exchange with (then, to be undone, over nothing that
    // came meanwhile), or a file system that can't exchange.
    const unsigned how = errno == ENOENT && undoable ? RENAME_NOREPLACE : 0;
    if ((errno != ENOENT && (errno != EINVAL || undoable)) ||
        renameat2(d->dir, d->tmp, d->dir, d->base, how) != 0)
        return false;
    d->published = true;
    return true;
}

bool unpublish_document(out_doc *d)
{
    if ((d->replaced ? renameat2(d->dir, d->tmp, d->dir, d->base, RENAME_EXCHANGE)
                     : renameat(d->dir, d->base, d->dir, d->tmp)) != 0)
        return false;
    d->published = d->replaced = false;
    return true;
}

void drop_document(out_doc *d)
{
    // After a plain rename the temporary name is no longer the run's.
    if (d->tmp[0] != '\0' && (!d->published || d->replaced) && unlinkat(d->dir, d->tmp, 0) != 0 &&
        errno != ENOENT)
        (void)fail_at(d->tmp);
    d->tmp[0] = '\0';
}
