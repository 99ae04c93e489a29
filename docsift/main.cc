// docsift DOC_DIR [SOURCE_NAME] < source: appends one entry per described
// function to that function's entry file in DOC_DIR.
#include <cstdio>
#include <unistd.h>

#include "docsift.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::perror("To few args");
        return 1;
    }
    // Entry files are opened by bare function name, so they land in DOC_DIR.
    if (chdir(argv[1]) != 0) {
        std::perror("Can't change to doc dir\n");
        return 1;
    }
    dfile = argc > 2 ? argv[2] : nullptr;

    if (scan_input(STDIN_FILENO) != 0) {
        std::perror("Can't read standard input");
        status = 1;
    }
    return status;
}
