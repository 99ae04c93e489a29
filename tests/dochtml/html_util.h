// What the dochtml tests share: documents built as docbind writes them, and
// runs of the built dochtml.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace html_test {

// An entry block's name and its entry file's bytes.
using entry = std::pair<std::string, std::string>;

// The document of the two sections, heading lines and entry blocks in the
// given order.
std::string document(const std::vector<entry> &efuns, const std::vector<entry> &lfuns);

// An entry in docsift's form, with the source name when it is not null.
std::string docsift_entry(const std::string &decl, const char *source, int line,
                          const std::string &desc);

// Runs dochtml with args, standard input `input`, in the directory `cwd`
// (the test's own when empty).
support::run_result dochtml(const std::vector<std::string> &args, const std::string &input = "",
                            const std::string &cwd = "", unsigned long long file_size_limit = 0);

// The bytes of page between the first `open` at or after `from` and the
// next `close` after it; empty when there is none.
std::string between(const std::string &page, const std::string &open, const std::string &close,
                    std::size_t from = 0);

// Every match of the regular expression's first group, in order.
std::vector<std::string> all_of(const std::string &page, const std::string &pattern);

} // namespace html_test
