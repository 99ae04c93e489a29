// The generations in the root: the live sections, the staged ones, and the
// switch between them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docgen.h"

namespace {

bool open_section(generation *g, int s, const place &root)
{
    char shown[4096];
    std::snprintf(shown, sizeof shown, "%s/%s", g->root_path, section_name[s]);
    struct stat st;
    if (fstatat(g->root, section_name[s], &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true; // a first run: the section is made
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        complain("%s: not a directory; docgen exchanges directories only", shown);
        return false;
    }
    g->live[s] = openat(g->root, section_name[s], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    place at;
    if (g->live[s] < 0 || fstat(g->live[s], &st) != 0 || !place_of(g->live[s], "", &at)) {
        complain("%s: %s", shown, std::strerror(errno));
        return false;
    }
    if (other_mount(at, root)) {
        complain("%s: on another file system than %s; it can't be exchanged", shown, g->root_path);
        return false;
    }
    g->uid[s] = st.st_uid;
    g->gid[s] = st.st_gid;
    g->mode[s] = st.st_mode & 07777;
    return no_mount_below(g->live[s], shown);
}

} // namespace

bool open_root(generation *g)
{
    g->root = open(g->root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g->root < 0) {
        complain("%s: %s", g->root_path, std::strerror(errno));
        return false;
    }
    // Held for the whole run, by the workers too: two runs never interleave.
    while (flock(g->root, LOCK_EX) != 0) {
        if (errno != EINTR) {
            complain("%s: can't lock it: %s", g->root_path, std::strerror(errno));
            return false;
        }
        if (stopped() != 0)
            return false;
    }
    place root;
    if (!place_of(g->root, "", &root)) {
        complain("%s: %s", g->root_path, std::strerror(errno));
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    for (int s = 0; s < sections; ++s) {
        g->uid[s] = geteuid(); // for a section made new
        g->gid[s] = getegid();
        g->mode[s] = 0777 & ~mask;
        if (!open_section(g, s, root))
            return false;
    }
    return true;
}

bool make_staging(generation *g)
{
    const char *root = g->root_path;
    // Left by a run killed while it removed it: removed now, or held aside for its reader.
    generation_claim left;
    if (!claim_generation(g->root, old, &left))
        return false;
    const bool removed = !left.removable || remove_tree(g->root, old);
    release_generation(&left);
    if (!removed)
        return false;
    if (renameat(g->root, staging, g->root, old) != 0 && errno != ENOENT) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    if (!claim_generation(g->root, old, &g->claim))
        return false;
    if (mkdirat(g->root, staging, 0700) != 0) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    g->staging_made = true;
    g->stage = openat(g->root, staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g->stage < 0) {
        complain("%s/%s: %s", root, staging, std::strerror(errno));
        return false;
    }
    for (int s = 0; s < sections; ++s) {
        if (mkdirat(g->stage, section_name[s], 0700) != 0 ||
            (g->staged[s] = openat(g->stage, section_name[s],
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            complain("%s/%s/%s: %s", root, staging, section_name[s], std::strerror(errno));
            return false;
        }
    }
    // The switch needs the exchange; without it, give up before anything changes.
    if (renameat2(g->stage, section_name[0], g->stage, section_name[1], RENAME_EXCHANGE) != 0 ||
        renameat2(g->stage, section_name[0], g->stage, section_name[1], RENAME_EXCHANGE) != 0) {
        complain("%s: the file system can't exchange two directories in one step "
                 "(renameat2 with RENAME_EXCHANGE): %s",
                 root, std::strerror(errno));
        return false;
    }
    return true;
}

bool set_owners(generation *g)
{
    for (int s = 0; s < sections; ++s) {
        if (fchown(g->staged[s], g->uid[s], g->gid[s]) != 0 && errno != EPERM) {
            complain("%s/%s/%s: %s", g->root_path, staging, section_name[s], std::strerror(errno));
            return false;
        }
        struct stat now;
        // No set-id bit for a group or owner that could not be given.
        if (fstat(g->staged[s], &now) != 0 ||
            fchmod(g->staged[s], g->mode[s] & ~(now.st_uid == g->uid[s] ? 0 : S_ISUID) &
                                     ~(now.st_gid == g->gid[s] ? 0 : S_ISGID)) != 0) {
            complain("%s/%s/%s: %s", g->root_path, staging, section_name[s], std::strerror(errno));
            return false;
        }
    }
    return true;
}

void undo_staging(generation *g)
{
    release_generation(&g->claim);
    if (g->staging_made)
        (void)remove_tree(g->root, staging); // told; the next run removes what stays
}

switched switch_over(generation *g, out_doc *d, out_doc *page)
{
    int done = 0;
    for (; done < sections; ++done) {
        const unsigned how = g->live[done] >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (renameat2(g->stage, section_name[done], g->root, section_name[done], how) != 0)
            break;
    }
    const char *failed = g->root_path;
    if (done == sections) {
        failed = d->shown;
        if (publish_document(d, page != nullptr)) {
            failed = page != nullptr ? page->shown : nullptr;
            if (page == nullptr || publish_document(page, false))
                return switched::all;
        }
    }
    complain("%s: can't switch to the new generation: %s", failed, std::strerror(errno));
    if (d->published && !unpublish_document(d)) {
        // The sections stay with the document that is theirs.
        complain("%s: can't put back the document it replaced: %s", d->shown, std::strerror(errno));
        complain("%s is unchanged; run docgen again", page->shown);
        return switched::partly;
    }
    switched outcome = switched::none;
    while (done-- > 0) {
        const unsigned how = g->live[done] >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (renameat2(g->root, section_name[done], g->stage, section_name[done], how) != 0) {
            complain("%s/%s: can't switch it back: %s", g->root_path, section_name[done],
                     std::strerror(errno));
            complain("%s/%s stays switched to the new generation; the one it replaced is in "
                     "%s/%s/%s",
                     g->root_path, section_name[done], g->root_path, staging, section_name[done]);
            outcome = switched::partly;
        }
    }
    if (outcome == switched::partly && page != nullptr)
        complain("%s and %s are unchanged; run docgen again", d->shown, page->shown);
    else if (outcome == switched::partly)
        complain("%s is unchanged; run docgen again", d->shown);
    return outcome;
}
