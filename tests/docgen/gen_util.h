// Shared pieces of the docgen tests: running docgen, source trees made to
// order, and a listing of a tree that shows every change a reader could see.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace gentest {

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

// A documentation root in a fresh temporary directory, with both sections
// holding a README, a subdirectory with a file, a symbolic link and an old
// entry, and a document beside it.
struct root_fixture {
    support::temp_dir tmp;
    const std::string root = tmp / "root";
    const std::string out = tmp / "doc.man";
    root_fixture();
};

// What the fixture's document holds before the first run: a document, as
// docgen replaces only one.
inline const std::string old_document = ".SH   3 \"efuns\"\nthe old document\n";
// Whether a temporary document of docgen's is left in the directory dir.
bool temporary_document_in(const std::string &dir);

// Whether the staging of a run that did not end well is gone: the staging
// directory holds exactly the generation `before` (a listing of the
// sections) that the last successful run replaced, and no temporary
// document is left beside out.
bool no_stale_staging(const std::string &root, const std::string &out, const std::string &replaced);

} // namespace gentest
