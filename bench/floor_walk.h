// The document of floor_walk.cc, shared with floor_regen.
#pragma once

// Writes docbind's document of DOCBIND_ROOT_BASE "/doc/efun" and "/doc/lfun" to `out`; ends the
// process with status 1 when the root, a section or the document fails.
void write_document(const char *out);
