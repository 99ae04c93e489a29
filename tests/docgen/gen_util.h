// Shared pieces of the docgen tests: running docgen, source trees made to
// order, and a listing of a tree that shows every change a reader could see.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support.h"

namespace gentest {

// The docgen under test.
extern const char *const docgen_bin;

// docgen with these arguments after the program's name.
support::run_result docgen(const std::vector<std::string> &args,
                           const support::run_options &opt = {});
support::child start_docgen(const std::vector<std::string> &args,
                            const support::run_options &opt = {});

// One described function: its source text, tagged with `tag` in the description.
std::string described(const std::string &name, const std::string &tag);
// Writes `count` sources dir/sNNNN.c, each describing `per_source`
// functions of its own (PREFIXNNNN_K) and one of a name that all share,
// "shared".
std::vector<std::string> make_tree(const std::string &dir, int count, int per_source,
                                   const std::string &tag = "x", const std::string &prefix = "f");

// Every name under dir (but those at its top that begin with ".docgen"),
// with its type, mode, and its bytes or link target, in sorted order.
std::string listing(const std::string &dir);

// What the fixtures put at OUT_FILE before a run: a document, as it begins
// with the first section's heading, of no generation a run makes.
extern const std::string old_document;

// The unprivileged user that writes sections in the tests of what root's
// run may be made to do.
inline constexpr uid_t nobody = 65534;
// Empty when the tests can act as `nobody` beside root's runs (they run as
// root); otherwise why not, for such a test to skip with.
std::string why_not_nobody();
// /bin/sh -c script, run as `nobody` with no groups by setpriv.
support::run_result as_nobody(const std::string &script, const support::run_options &opt = {});

// A forked process that runs `body` as `nobody` (no groups), ends when body
// returns, or is killed and reaped when the object goes. Only for a test
// process with no other thread at the fork.
class nobody_process {
public:
    explicit nobody_process(const std::function<void()> &body);
    ~nobody_process();
    nobody_process(const nobody_process &) = delete;
    nobody_process &operator=(const nobody_process &) = delete;
    // Waits for its end: its exit status, 126 when it could not become nobody.
    int join();

private:
    pid_t pid_ = -1;
};

// A chain of `depth` directories named d under dir (made with no path
// longer than a name), and its removal, which nftw cannot do past PATH_MAX.
void make_chain(const std::string &dir, int depth);
void remove_chain(const std::string &dir);

// A documentation root in a fresh temporary directory, with both sections
// holding a README, a subdirectory with a file, a symbolic link and an old
// entry, and a document beside it.
struct root_fixture {
    support::temp_dir tmp;
    const std::string root = tmp / "root";
    const std::string out = tmp / "doc.man";
    root_fixture();
};

// Whether a temporary document or page of docgen's is left in the directory dir.
bool temporary_document_in(const std::string &dir);

// Whether the staging of a run that did not end well is gone: the staging
// directory holds exactly the generation `before` (a listing of the
// sections) that the last successful run replaced, and no temporary
// document is left beside out.
bool no_stale_staging(const std::string &root, const std::string &out, const std::string &replaced);

} // namespace gentest
