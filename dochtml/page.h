// dochtml: the assembled document as one self-contained HTML page.
#pragma once

// The program named at the start of each report: "dochtml" unless the
// caller names itself.
extern const char *page_program;

// Reads the whole document on in_fd and writes its page, titled `title`, to
// out_fd; in_name and out_name name the two in reports. False after a
// report: the input is no document, or a read or a write failed (out_fd may
// then hold part of a page). Neither descriptor is closed.
bool write_page(int in_fd, const char *in_name, int out_fd, const char *out_name,
                const char *title);
