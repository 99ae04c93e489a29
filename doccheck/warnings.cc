// What doccheck and docgen share of their command line and output: the -W
// option and the line of a finding.
#include <cstdio>
#include <string_view>

#include "doccheck.h"

bool take_warning_option(const char *program, const char *value, kind_mask *shown, bool *werror)
{
    const std::string_view given(value);
    if (werror != nullptr && given == "error") {
        *werror = true;
        return true;
    }
    // "no-KIND" leaves KIND out; for the kinds whose names begin with "no-"
    // (no-public, no-name), "-Wno-public" can only show no-public.
    kind k;
    const bool off = given.starts_with("no-") && kind_named(std::string_view(value + 3), &k);
    if (!off && !kind_named(given, &k)) {
        std::fprintf(stderr,
                     given.starts_with("no-") ? "%s: unknown kind in '-W%s'\n"
                                              : "%s: unrecognized option '-W%s'\n",
                     program, value);
        return false;
    }
    if (off)
        *shown &= ~kind_bit(k);
    else
        *shown |= kind_bit(k);
    return true;
}

int write_finding(std::FILE *to, const char *source, const finding &f)
{
    const kind_text t = describe(f.what);
    const auto line = static_cast<long long>(f.line);
    if (f.what == kind::block_too_long)
        return std::fprintf(to,
                            "%s:%lld: warning: block is %zu bytes, over docsift's 1999 "
                            "(description and declaration together) [%s]\n",
                            source, line, f.size, t.name);
    if (f.what == kind::undocumented)
        return std::fprintf(to,
                            "%s:%lld: warning: public function %s has no description: docsift "
                            "writes no entry for it [%s]\n",
                            source, line, f.name != nullptr ? f.name : "", t.name);
    return std::fprintf(to, "%s:%lld: warning: %s [%s]\n", source, line, t.message, t.name);
}

int print_coverage(std::FILE *to, const coverage &c)
{
    // Rounded down, so that 100% means every one.
    const std::size_t percent = c.functions != 0 ? c.described * 100 / c.functions : 100;
    return std::fprintf(to, "%zu public function%s, %zu described (%zu%%)\n", c.functions,
                        c.functions == 1 ? "" : "s", c.described, percent);
}
