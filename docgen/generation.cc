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

// A missing section is no failure: live[s] is left as it was, and the owner and mode that
// open_root put in beforehand stand. switch_over later tells the two cases apart by whether
// live[s] is at least 0.
bool open_section(generation *g, int s, const place &root)
{
    const char *shown = g->live_shown[s];
    struct stat st;
    if (fstatat(g->root, section_name[s], &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || fail_at(shown); // a first run: the section is made
    if (!S_ISDIR(st.st_mode)) {
        complain("%s: not a directory; docgen exchanges directories only", shown);
        return false;
    }
    g->live[s] = openat(g->root, section_name[s], dir_flags);
    place at;
    // Looked at again through the descriptor, as the entry may have changed since the look by
    // name; owner, mode and mount below are those of the directory really opened.
    if (g->live[s] < 0 || fstat(g->live[s], &st) != 0 || !place_of(g->live[s], "", &at))
        return fail_at(shown);
    if (other_mount(at, root)) {
        complain("%s: on another file system than %s; it can't be exchanged", shown, g->root_path);
        return false;
    }
    g->uid[s] = st.st_uid;
    g->gid[s] = st.st_gid;
    // Drops the file type and keeps the permission, set-ID and sticky bits: 040755 becomes 0755.
    g->mode[s] = st.st_mode & 07777;
    return no_mount_below(g->live[s], shown);
}

} // namespace

bool open_root(generation *g)
{
    // Opened for reading and not with O_PATH, since flock refuses an O_PATH descriptor.
    g->root = open(g->root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g->root < 0)
        return fail_at(g->root_path);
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
    if (!place_of(g->root, "", &root))
        return fail_at(g->root_path);
    // The mask can only be read by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    for (int s = 0; s < sections; ++s) {
        std::snprintf(g->live_shown[s], sizeof g->live_shown[s], "%s/%s", g->root_path,
                      section_name[s]);
        std::snprintf(g->staged_shown[s], sizeof g->staged_shown[s], "%s/%s/%s", g->root_path,
                      staging, section_name[s]);
        // These three go in before open_section, which overwrites them when the section exists.
        // With a mask of 022 a new section gets mode 0755.
        g->uid[s] = geteuid(); // for a section made new
        g->gid[s] = getegid();
        g->mode[s] = 0777 & ~mask;
        if (!open_section(g, s, root))
            return false;
    }
    return true;
}

// The order matters: the name `old` is freed first, then what an earlier run left as staging takes
// that name and is claimed, and only then is an empty staging made.
bool make_staging(generation *g)
{
    char shown[4096];
    std::snprintf(shown, sizeof shown, "%s/%s", g->root_path, staging);
    // Left by a run killed while it removed it: removed now, or held aside for its reader.
    generation_claim left;
    if (!claim_generation(g->root, old, &left))
        return false;
    // Not removable means that nothing was there or that a reader's generation has been moved
    // aside; either way the name is free. The claim's locks are kept until the removal is over.
    const bool removed = !left.removable || remove_tree(g->root, old);
    release_generation(&left);
    if (!removed)
        return false;
    if (renameat(g->root, staging, g->root, old) != 0 && errno != ENOENT)
        return fail_at(shown);
    // This claim outlives the function: undo_staging releases it.
    if (!claim_generation(g->root, old, &g->claim))
        return false;
    if (mkdirat(g->root, staging, 0700) != 0)
        return fail_at(shown);
    // Set before the steps that can still fail, so that undo_staging removes a half-made staging
    // but leaves alone one this run did not make.
    g->staging_made = true;
    if ((g->stage = openat(g->root, staging, dir_flags)) < 0)
        return fail_at(shown);
    for (int s = 0; s < sections; ++s) {
        if (mkdirat(g->stage, section_name[s], 0700) != 0 ||
            (g->staged[s] = openat(g->stage, section_name[s], dir_flags)) < 0)
            return fail_at(g->staged_shown[s]);
    }
    // The switch needs the exchange; without it, give up before anything changes.
    if (renameat2(g->stage, section_name[0], g->stage, section_name[1], RENAME_EXCHANGE) != 0 ||
        renameat2(g->stage, section_name[0], g->stage, section_name[1], RENAME_EXCHANGE) != 0) {
        complain("%s: the file system can't exchange two directories in one step "
                 "(renameat2 with RENAME_EXCHANGE): %s",
                 g->root_path, std::strerror(errno));
        return false;
    }
    return true;
}

// Ends the 0700 that the staged sections were made with. A runner without the right to give a
// directory away gets EPERM, which is let pass; the mode is set all the same.
bool set_owners(generation *g)
{
    for (int s = 0; s < sections; ++s) {
        if ((fchown(g->staged[s], g->uid[s], g->gid[s]) != 0 && errno != EPERM) ||
            !set_mode(g->staged[s], g->mode[s], g->uid[s], g->gid[s]))
            return fail_at(g->staged_shown[s]);
    }
    return true;
}

void undo_staging(generation *g)
{
    release_generation(&g->claim);
    if (g->staging_made)
        (void)remove_tree(g->root, staging); // told; the next run removes what stays
}

// Sections go first, then the document, then the page; a failure undoes the finished steps in
// reverse. `none` means that all was put back, `partly` that something stayed switched.
switched switch_over(generation *g, out_doc *d, out_doc *page)
{
    const auto swap = [g](int s, int from, int to) {
        // A section that was missing is moved, not exchanged, and fails if something has taken its
        // name meanwhile. The same choice serves the way back, where the staged name is vacant
        // again.
        const unsigned how = g->live[s] >= 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        return renameat2(from, section_name[s], to, section_name[s], how) == 0;
    };
    int done = 0;
    // On a failure `done` is the number of sections already switched: if the second fails it is 1,
    // and only section 0 is taken back.
    while (done < sections && swap(done, g->stage, g->root))
        ++done;
    const char *failed = g->root_path;
    if (done == sections) {
        failed = d->shown;
        // With a page still to come the document must be undoable; without one it is the last
        // step.
        if (publish_document(d, page != nullptr)) {
            failed = page != nullptr ? page->shown : nullptr;
            if (page == nullptr || publish_document(page, false))
                return switched::all;
        }
    }
    complain("%s: can't switch to the new generation: %s", failed, std::strerror(errno));
    // The document can be published here only if the page failed, so `page` is not null in this
    // branch.
    if (d->published && !unpublish_document(d)) {
        // The sections stay with the document that is theirs.
        complain("%s: can't put back the document it replaced: %s", d->shown, std::strerror(errno));
        complain("%s is unchanged; run docgen again", page->shown);
        return switched::partly;
    }
    switched outcome = switched::none;
    // From 2 the body sees 1, then 0. A section that can't go back does not keep the others from
    // being tried.
    while (done-- > 0) {
        if (!swap(done, g->root, g->stage)) {
            complain("%s: can't switch it back: %s", g->live_shown[done], std::strerror(errno));
            complain("%s stays switched to the new generation; the one it replaced is in %s",
                     g->live_shown[done], g->staged_shown[done]);
            outcome = switched::partly;
        }
    }
    if (outcome == switched::partly && page != nullptr)
        complain("%s and %s are unchanged; run docgen again", d->shown, page->shown);
    else if (outcome == switched::partly)
        complain("%s is unchanged; run docgen again", d->shown);
    return outcome;
}
