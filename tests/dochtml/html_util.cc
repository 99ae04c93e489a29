/*
 * Builds input documents as text, runs the dochtml binary on them and cuts pieces out of the page
 * it prints. A test gives entries to document(), often with bodies from docsift_entry(), passes
 * the result to dochtml() as input or through a file, and reads the output with between() and
 * all_of(). No state is kept between calls.
 */
#include "html_util.h"

#include <regex>

namespace html_test {

std::string document(const std::vector<entry> &efuns, const std::vector<entry> &lfuns)
{
    std::string d = ".SH   3 \"efuns\"\n";
    // Bodies go in unchanged: one that is not empty must end in a line feed, or the next heading
    // would not start a line.
    for (const auto &[name, body] : efuns)
        d += ".SH    4 \"" + name + "\"\n" + body;
    d += ".SH   3 \"lfuns\"\n";
    for (const auto &[name, body] : lfuns)
        d += ".SH    4 \"" + name + "\"\n" + body;
    return d;
}

std::string docsift_entry(const std::string &decl, const char *source, int line,
                          const std::string &desc)
{
    std::string e = decl + "\n/*\n";
    if (source != nullptr)
        e += std::string(" * Source: ") + source + "\n";
    return e + " * Line: " + std::to_string(line) + "\n *\n * Description:" + desc + "\n\n";
}

support::run_result dochtml(const std::vector<std::string> &args, const std::string &input,
                            const std::string &cwd, unsigned long long file_size_limit)
{
    std::vector<std::string> argv = {DOCHTML_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    support::run_options opt;
    opt.input = input;
    opt.cwd = cwd;
    opt.file_size_limit = file_size_limit;
    return support::run(argv, opt);
}

std::string between(const std::string &page, const std::string &open, const std::string &close,
                    std::size_t from)
{
    const std::size_t start = page.find(open, from);
    if (start == std::string::npos)
        return "";
    const std::size_t end = page.find(close, start + open.size());
    if (end == std::string::npos)
        return "";
    return page.substr(start + open.size(), end - start - open.size());
}

std::vector<std::string> all_of(const std::string &page, const std::string &pattern)
{
    std::vector<std::string> got;
    const std::regex re(pattern);
    // Takes group 1, so the pattern needs parentheses even around a plain word.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
         ++it)
        got.push_back((*it)[1].str());
    return got;
}

} // namespace html_test
