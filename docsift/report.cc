// How docsift tells of a failure: one line on standard error, and the run's
// exit status becomes 1.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "docsift.h"

int status = 0;

void report(const char *format, ...)
{
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    status = 1;
}

void report_block(const char *what, int err)
{
    // One call, so that the line reaches standard error in one write even
    // when parallel runs share it.
    report("%s%sline %lld: %s%s%s\n", dfile != nullptr ? dfile : "", dfile != nullptr ? ": " : "",
           static_cast<long long>(line_count), what, err != 0 ? ": " : "",
           err != 0 ? std::strerror(err) : "");
}
