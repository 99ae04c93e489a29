// How docsift tells of a failure: one line on standard error.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "entry.h"

void report(const char *format, ...)
{
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

void report_block(scan_state *s, const char *what, int err)
{
    // One call, so that the line reaches standard error in one write even
    // when parallel runs share it.
    report("%s%sline %lld: %s%s%s\n", s->dfile != nullptr ? s->dfile : "",
           s->dfile != nullptr ? ": " : "", static_cast<long long>(s->line_count), what,
           err != 0 ? ": " : "", err != 0 ? std::strerror(err) : "");
    ++s->lost;
}

void report_too_long(scan_state *s)
{
    char what[64];
    std::snprintf(what, sizeof what, "description block longer than %zu bytes, dropped",
                  buf_size - 1);
    report_block(s, what);
}
