// The exit status of a run of docbind's walk, in docbind or docgen.
#include <cstdio>

#include "docbind.h"

int status = 0;

void fail(const char *what)
{
    std::perror(what);
    status = 1;
}
