// The page writer: reads the document whole, splits it at its heading lines,
// sorts each section's entries by name, and writes the page with every byte
// of a name or an entry escaped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets.h"
#include "page.h"

const char *page_program = "dochtml";

namespace {

using bytes = std::string_view;

constexpr bytes efun_heading = ".SH   3 \"efuns\"";
constexpr bytes lfun_heading = ".SH   3 \"lfuns\"";
constexpr bytes entry_prefix = ".SH    4 \"";

// --- reports ---

void report_error(const char *name, int err)
{
    std::fprintf(stderr, "%s: %s: %s\n", page_program, name, std::strerror(err));
}

void refuse(const char *name, long line, const char *why)
{
    std::fprintf(stderr, "%s: %s:%ld: not a document: %s\n", page_program, name, line, why);
}

// --- the input ---

// The whole input in one block from malloc, *len bytes; false after a report.
bool read_all(int fd, const char *name, char **data, std::size_t *len)
{
    struct stat st;
    std::size_t cap = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        cap = static_cast<std::size_t>(st.st_size) + 1; // + 1: the read that sees the end
    char *buf = static_cast<char *>(std::malloc(cap));
    if (buf == nullptr) {
        report_error(name, ENOMEM);
        return false;
    }
    std::size_t got = 0;
    for (;;) {
        if (got == cap) {
            char *more = static_cast<char *>(std::realloc(buf, cap * 2));
            if (more == nullptr) {
                std::free(buf);
                report_error(name, ENOMEM);
                return false;
            }
            buf = more;
            cap *= 2;
        }
        const ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            // A descriptor in non-blocking mode (one that the caller shares)
            // is waited on as a blocking one would be.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                pollfd ready = {fd, POLLIN, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
                const int poll_err = errno;
                std::free(buf);
                report_error(name, poll_err);
                return false;
            }
            std::free(buf);
            report_error(name, err);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    *data = buf;
    *len = got;
    return true;
}

struct entry {
    bytes name;
    bytes body;      // the entry file's bytes
    std::size_t at;  // where its heading line begins in the document
    std::size_t seq; // place in the document, so that equal names keep their order
};

struct section {
    entry *e = nullptr;
    std::size_t n = 0;
    std::size_t cap = 0;
};

bool add_entry(section *s, const entry &e)
{
    if (s->n == s->cap) {
        const std::size_t cap = s->cap == 0 ? 256 : s->cap * 2;
        auto *more = static_cast<entry *>(std::realloc(s->e, cap * sizeof(entry)));
        if (more == nullptr)
            return false;
        s->e = more;
        s->cap = cap;
    }
    s->e[s->n++] = e;
    return true;
}

// The name of an entry heading line (without its line feed and a carriage
// return before it), or an empty view when the line is none.
bytes entry_name(bytes line)
{
    if (line.size() < entry_prefix.size() + 2 || !line.starts_with(entry_prefix) ||
        line.back() != '"')
        return {};
    return bytes(line.data() + entry_prefix.size(), line.size() - entry_prefix.size() - 1);
}

// The position of `what` in b at or after `from`, or npos: memmem, where a
// view's find goes through every byte that begins `what` one call at a time.
std::size_t find_in(bytes b, bytes what, std::size_t from = 0)
{
    if (from > b.size())
        return bytes::npos;
    const void *at = memmem(b.data() + from, b.size() - from, what.data(), what.size());
    return at == nullptr ? bytes::npos
                         : static_cast<std::size_t>(static_cast<const char *>(at) - b.data());
}

// The number of the line that begins at `at`.
long line_at(bytes doc, std::size_t at)
{
    long line = 1;
    for (const char *p = doc.data(), *end = p + at;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
         nullptr;
         ++p)
        ++line;
    return line;
}

// Splits the document into its two sections. False after a report naming
// the line at which the input stops being a document.
bool split_document(bytes doc, const char *name, section sec[2])
{
    if (doc.empty()) {
        refuse(name, 1, "the input is empty");
        return false;
    }
    int in = -1;           // the section being read
    entry *open = nullptr; // the entry whose body the lines extend, in sec[in]
    std::size_t seq = 0;
    std::size_t at = 0;
    // Only lines that begin with ".SH " can be headings: the lines of an
    // entry's body are passed over to the next of those. Line numbers are
    // counted only for a report.
    while (at < doc.size()) {
        const char *nl =
            static_cast<const char *>(std::memchr(doc.data() + at, '\n', doc.size() - at));
        const std::size_t end =
            nl != nullptr ? static_cast<std::size_t>(nl - doc.data()) : doc.size();
        const std::size_t next = nl != nullptr ? end + 1 : end;
        // A heading line ends with a line feed; a carriage return before it does not count.
        bytes text(doc.data() + at, end - at);
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        const bool heading = nl != nullptr && text.starts_with(".SH ");
        const bytes ename = heading ? entry_name(text) : bytes();
        if (heading && (text == efun_heading || text == lfun_heading)) {
            const int which = text == efun_heading ? 0 : 1;
            if (which != in + 1) {
                refuse(name, line_at(doc, at),
                       in < 0       ? "the first line is not the efuns section heading"
                       : which == 0 ? "a second efuns section heading"
                                    : "a second lfuns section heading");
                return false;
            }
            if (open != nullptr)
                open->body = bytes(open->body.data(), at - (open->body.data() - doc.data()));
            open = nullptr;
            in = which;
        } else if (in < 0) {
            refuse(name, line_at(doc, at), "the first line is not the efuns section heading");
            return false;
        } else if (!ename.empty()) {
            if (ename.find('\0') != bytes::npos || ename.find('/') != bytes::npos) {
                refuse(name, line_at(doc, at), "an entry name with a NUL byte or a slash");
                return false;
            }
            if (open != nullptr)
                open->body = bytes(open->body.data(), at - (open->body.data() - doc.data()));
            if (!add_entry(&sec[in], {ename, bytes(doc.data() + next, 0), at, seq++})) {
                report_error(name, ENOMEM);
                return false;
            }
            open = &sec[in].e[sec[in].n - 1];
        } else if (open == nullptr) {
            refuse(name, line_at(doc, at), "text before the first entry heading of its section");
            return false;
        }
        at = next;
        if (open != nullptr && at < doc.size() && !doc.substr(at).starts_with(".SH ")) {
            const std::size_t found = find_in(doc, "\n.SH ", at);
            at = found == bytes::npos ? doc.size() : found + 1;
        }
    }
    if (open != nullptr)
        open->body = bytes(open->body.data(), doc.size() - (open->body.data() - doc.data()));
    if (in < 1) {
        refuse(name, line_at(doc, doc.size()) + (doc.back() == '\n' ? 0 : 1),
               "no lfuns section heading");
        return false;
    }
    return true;
}

bool name_before(const entry &a, const entry &b)
{
    const int c = std::memcmp(a.name.data(), b.name.data(), std::min(a.name.size(), b.name.size()));
    if (c != 0)
        return c < 0;
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    return a.seq < b.seq;
}

// Sorts the section by name in byte order. False after a report when two
// entries share a name: no directory gives that, and they would share an id.
bool sort_section(section *s, bytes doc, const char *name)
{
    std::sort(s->e, s->e + s->n, name_before);
    std::size_t twice = bytes::npos;
    for (std::size_t i = 1; i < s->n; ++i) {
        if (s->e[i].name == s->e[i - 1].name && s->e[i].at < twice)
            twice = s->e[i].at;
    }
    if (twice != bytes::npos) {
        refuse(name, line_at(doc, twice), "a second entry of the same name in its section");
        return false;
    }
    return true;
}

// --- the output ---

// The page's output: a descriptor with a buffer in front of it. After the
// first failed write nothing more is written; it has been reported.
struct sink {
    int fd;
    const char *name;
    bool failed;
    std::size_t len;
    char buf[1 << 16];
};

bool flush(sink *s)
{
    const char *p = s->buf;
    while (!s->failed && s->len > 0) {
        const ssize_t put = write(s->fd, p, s->len);
        if (put <= 0) {
            const int err = put == 0 ? ENOSPC : errno;
            if (err == EINTR)
                continue;
            // A descriptor in non-blocking mode is waited on until it takes more.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                pollfd ready = {s->fd, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
                const int poll_err = errno;
                report_error(s->name, poll_err);
                s->failed = true;
                break;
            }
            report_error(s->name, err);
            s->failed = true;
            break;
        }
        p += put;
        s->len -= static_cast<std::size_t>(put);
    }
    s->len = 0;
    return !s->failed;
}

void put(sink *s, const char *p, std::size_t n)
{
    if (n <= sizeof s->buf - s->len) { // the common case: room in the buffer
        std::memcpy(s->buf + s->len, p, n);
        s->len += n;
        return;
    }
    while (n > 0 && !s->failed) {
        if (s->len == sizeof s->buf && !flush(s))
            return;
        const std::size_t take = std::min(n, sizeof s->buf - s->len);
        std::memcpy(s->buf + s->len, p, take);
        s->len += take;
        p += take;
        n -= take;
    }
}

void put(sink *s, bytes b)
{
    put(s, b.data(), b.size());
}

void put_number(sink *s, std::size_t n)
{
    char digits[24];
    const int len = std::snprintf(digits, sizeof digits, "%zu", n);
    put(s, digits, static_cast<std::size_t>(len));
}

// Bytes that stand for themselves in text and in attribute values.
constexpr bool plain_byte(unsigned char c)
{
    return c >= 0x20 && c < 0x7f && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

struct byte_table {
    bool plain[256];
};

constexpr byte_table make_plain()
{
    byte_table t = {};
    for (int c = 0; c < 256; ++c)
        t.plain[c] = plain_byte(static_cast<unsigned char>(c));
    return t;
}

constexpr byte_table plain = make_plain();

// The length of the well-formed UTF-8 sequence at p, or 0; then *bad is
// the length of the ill-formed part that one U+FFFD stands for (the
// longest start of a well-formed sequence, or the one byte).
std::size_t utf8_length(const unsigned char *p, std::size_t n, std::size_t *bad)
{
    const unsigned char c = p[0];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf; // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0; // no overlong form
        else if (c == 0xed)
            hi = 0x9f; // no surrogate
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f; // nothing above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < len && i < n; ++i) {
        const unsigned char b = p[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf))
            break;
    }
    if (i == len)
        return len;
    *bad = i;
    return 0;
}

// Text as the page shows it: markup characters as references, bytes that
// are not UTF-8 as U+FFFD, control characters but tab and line feed as
// their pictures (U+2400...), and a carriage return before a line feed
// left out.
void put_text(sink *s, bytes text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && plain.plain[p[run]])
            ++run;
        put(s, text.data() + i, run - i);
        if (run == n)
            break;
        i = run;
        const unsigned char c = p[i];
        ++i;
        switch (c) {
        case '&':
            put(s, "&amp;");
            break;
        case '<':
            put(s, "&lt;");
            break;
        case '>':
            put(s, "&gt;");
            break;
        case '"':
            put(s, "&quot;");
            break;
        case '\'':
            put(s, "&#39;");
            break;
        case '\t':
        case '\n':
            put(s, text.data() + i - 1, 1);
            break;
        case '\r':
            if (i < n && p[i] == '\n')
                break;
            [[fallthrough]];
        default:
            if (c < 0x20 || c == 0x7f) {
                const char picture[3] = {'\xe2', '\x90',
                                         static_cast<char>(0x80 + (c == 0x7f ? 0x21 : c))};
                put(s, picture, 3);
                break;
            }
            std::size_t bad = 0;
            const std::size_t len = utf8_length(p + i - 1, n - i + 1, &bad);
            if (len != 0) {
                put(s, text.data() + i - 1, len);
                i += len - 1;
            } else {
                put(s, "\xef\xbf\xbd");
                i += bad - 1;
            }
        }
    }
}

// The id of an entry: its name where made of ASCII letters, digits and
// underscores, every other byte as %XX.
void put_id(sink *s, const char *prefix, bytes name)
{
    constexpr char hex[] = "0123456789ABCDEF";
    put(s, prefix, std::strlen(prefix));
    // Written a piece at a time through a buffer of its own: a put a byte
    // costs more than the rest of the page's ids.
    char out[3 * 64];
    std::size_t len = 0;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '_') {
            out[len++] = ch;
        } else {
            out[len++] = '%';
            out[len++] = hex[c >> 4];
            out[len++] = hex[c & 15];
        }
        if (len > sizeof out - 3) {
            put(s, out, len);
            len = 0;
        }
    }
    put(s, out, len);
}

// --- docsift's entry form ---

constexpr bytes comment_start = "\n/*\n * ";
constexpr bytes source_field = "Source: ";
constexpr bytes line_field = "Line: ";
constexpr bytes line_after_source = "\n * Line: ";
constexpr bytes description_field = "\n *\n * Description:";

bytes slice(bytes b, std::size_t from, std::size_t to)
{
    return bytes(b.data() + from, to - from);
}

bool starts_at(bytes b, std::size_t at, bytes what)
{
    return at <= b.size() && slice(b, at, b.size()).starts_with(what);
}

// The position of the next comment of docsift's form at or after `from`.
std::size_t find_comment(bytes b, std::size_t from)
{
    // Looked for from its '/', which is rarer than the line feed before it.
    for (;;) {
        const std::size_t slash = b.find(comment_start.substr(1), from + 1);
        if (slash == bytes::npos)
            return slash;
        const std::size_t at = slash - 1;
        from = slash;
        if (b[at] != '\n')
            continue;
        const std::size_t field = at + comment_start.size();
        if (starts_at(b, field, source_field) || starts_at(b, field, line_field))
            return at;
    }
}

// One entry of docsift's form, as an entry file holds it.
struct part {
    bytes decl;
    bool has_source;
    bytes source;
    bytes line;
    bytes desc;
};

// Reads the comment at `at` up to its description; false when it is not
// in the form. *desc_at is where the description begins.
bool read_comment(bytes b, std::size_t at, part *p, std::size_t *desc_at)
{
    std::size_t i = at + comment_start.size();
    p->has_source = starts_at(b, i, source_field);
    if (p->has_source) {
        i += source_field.size();
        const std::size_t end = b.find(line_after_source, i);
        if (end == bytes::npos)
            return false;
        p->source = slice(b, i, end);
        i = end + line_after_source.size();
    } else {
        i += line_field.size();
    }
    const std::size_t digits = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9')
        ++i;
    if (i == digits || !starts_at(b, i, description_field))
        return false;
    p->line = slice(b, digits, i);
    *desc_at = i + description_field.size();
    return true;
}

// Calls show(part) for each entry of the body in docsift's form, in order;
// false when the body is not in that form (a part may have been shown). An entry ends with two line
// feeds after its description; the next one's declaration follows them.
template <typename F> bool each_part(bytes b, F show)
{
    std::size_t decl_at = 0;
    std::size_t at = find_comment(b, 0);
    if (at == bytes::npos)
        return false;
    for (;;) {
        part p;
        std::size_t desc_at;
        if (!read_comment(b, at, &p, &desc_at))
            return false;
        p.decl = slice(b, decl_at, at);
        const std::size_t next = find_comment(b, desc_at);
        std::size_t desc_end;
        if (next == bytes::npos) {
            if (b.size() - desc_at < 2 || !b.ends_with("\n\n"))
                return false;
            desc_end = b.size() - 2;
        } else {
            desc_end = slice(b, desc_at, next).rfind("\n\n");
            if (desc_end == bytes::npos)
                return false;
            desc_end += desc_at;
        }
        p.desc = slice(b, desc_at, desc_end);
        show(p);
        if (next == bytes::npos)
            return true;
        decl_at = desc_end + 2;
        at = next;
    }
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bytes trim(bytes t)
{
    while (!t.empty() && (blank(t.front()) || t.front() == '\n'))
        t.remove_prefix(1);
    while (!t.empty() && (blank(t.back()) || t.back() == '\n'))
        t.remove_suffix(1);
    return t;
}

// The line of t that starts at *at; *at moves past its line feed.
bytes next_line(bytes t, std::size_t *at)
{
    std::size_t end = t.find('\n', *at);
    if (end == bytes::npos)
        end = t.size();
    const bytes line = slice(t, *at, end);
    *at = end + 1;
    return line;
}

// A description line after the first without the comment's decoration:
// the blanks and the "*" before the text, and one blank after it.
bytes undecorated(bytes line)
{
    std::size_t i = 0;
    while (i < line.size() && blank(line[i]))
        ++i;
    if (i < line.size() && line[i] == '*' && !starts_at(line, i, "*/")) {
        ++i;
        if (i < line.size() && line[i] == ' ')
            ++i;
        line.remove_prefix(i);
    }
    while (!line.empty() && blank(line.back()))
        line.remove_suffix(1);
    return line;
}

std::size_t indent(bytes line)
{
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    return i;
}

// The description text as prose: the comment's close and the decoration of
// its lines left out, the continuation lines' common indent too, line
// breaks kept. Text after the close (other than blanks) keeps the close.
void put_description(sink *s, bytes d)
{
    const std::size_t close = d.find("*/");
    if (close != bytes::npos && trim(slice(d, close + 2, d.size())).empty())
        d = slice(d, 0, close);
    std::size_t common = bytes::npos;
    std::size_t at = 0;
    next_line(d, &at);
    while (at <= d.size()) {
        const bytes line = undecorated(next_line(d, &at));
        if (!line.empty())
            common = std::min(common, indent(line));
    }
    // Lines written as they come, with the blank lines between them but
    // none before the first or after the last.
    bool first = true;
    std::size_t blanks = 0;
    at = 0;
    for (bool lead = true; at <= d.size(); lead = false) {
        bytes line = next_line(d, &at);
        if (lead) {
            while (!line.empty() && blank(line.front()))
                line.remove_prefix(1);
            while (!line.empty() && blank(line.back()))
                line.remove_suffix(1);
        } else {
            line = undecorated(line);
            if (!line.empty())
                line.remove_prefix(common);
        }
        if (line.empty()) {
            ++blanks;
            continue;
        }
        if (!first)
            for (std::size_t i = 0; i <= blanks; ++i)
                put(s, "\n", 1);
        put_text(s, line);
        first = false;
        blanks = 0;
    }
}

void put_part(sink *s, const part &p)
{
    put(s, "<pre class=\"decl\">\n");
    put_text(s, trim(p.decl));
    put(s, "</pre><p class=\"src\">");
    if (p.has_source) {
        put_text(s, p.source);
        put(s, ":");
    } else {
        put(s, "line ");
    }
    put(s, p.line);
    put(s, "</p>");
    if (!trim(p.desc).empty()) {
        put(s, "<p class=\"desc\">");
        put_description(s, p.desc);
        put(s, "</p>");
    }
}

// --- the page ---

struct section_text {
    const char *word;   // in the headings
    const char *id;     // of the section element
    const char *prefix; // of its entries' ids
};

constexpr section_text sections[2] = {
    {"efuns", "efuns", "efun-"},
    {"lfuns", "lfuns", "lfun-"},
};

// Index lists come in chunks of this many names, each laid out only when
// it comes into view.
constexpr std::size_t index_chunk = 256;
// Articles per group of content-visibility in the entries.
constexpr std::size_t article_group = 100;

void put_head(sink *s, bytes title)
{
    put(s, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src ");
    put(s, script_source.text);
    put(s, "; style-src ");
    put(s, style_source.text);
    put(s, "; base-uri 'none'; form-action 'none'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
    put_text(s, title);
    put(s, "</title>\n<style>");
    put(s, page_style);
    put(s, "</style>\n</head>\n<body>\n<div id=\"side\">\n<h1>");
    put_text(s, title);
    put(s, "</h1>\n<div id=\"search\" role=\"search\" hidden>\n"
           "<input type=\"search\" id=\"q\" placeholder=\"Search the names (press /)\" "
           "aria-label=\"Search the names\" autocomplete=\"off\" spellcheck=\"false\">\n"
           "<div id=\"matches\"><p id=\"count\" aria-live=\"polite\"></p><ol id=\"hits\"></ol>"
           "</div>\n</div>\n");
}

void put_index(sink *s, const section sec[2])
{
    put(s, "<nav id=\"index\" aria-label=\"Index\">\n");
    for (int k = 0; k < 2; ++k) {
        put(s, "<h2><a href=\"#");
        put(s, sections[k].id);
        put(s, "\">");
        put(s, sections[k].word);
        put(s, "</a> <span class=\"n\">(");
        put_number(s, sec[k].n);
        put(s, ")</span></h2>\n");
        for (std::size_t i = 0; i < sec[k].n; ++i) {
            if (i % index_chunk == 0)
                put(s, "<ul>");
            put(s, "<li><a href=\"#");
            put_id(s, sections[k].prefix, sec[k].e[i].name);
            put(s, "\">");
            put_text(s, sec[k].e[i].name);
            // A line break inside the end tag: no text node between items.
            put(s, "</a></li\n>");
            if (i % index_chunk == index_chunk - 1 || i + 1 == sec[k].n)
                put(s, "</ul>\n");
        }
    }
    put(s, "</nav>\n</div>\n");
}

void put_article(sink *s, const char *prefix, const entry &e)
{
    put(s, "<article id=\"");
    put_id(s, prefix, e.name);
    put(s, "\"><h3><a href=\"#");
    put_id(s, prefix, e.name);
    put(s, "\">");
    put_text(s, e.name);
    put(s, "</a></h3>");
    // Parts are shown only when the whole body is in the form.
    if (each_part(e.body, [](const part &) {})) {
        each_part(e.body, [s](const part &p) { put_part(s, p); });
    } else {
        // The parser drops one line feed after <pre>: this one, not the text's.
        put(s, "<pre class=\"text\">\n");
        put_text(s, e.body);
        put(s, "</pre>");
    }
    put(s, "</article\n>");
}

void put_page(sink *s, bytes title, const section sec[2])
{
    put_head(s, title);
    put_index(s, sec);
    put(s, "<main>\n");
    for (int k = 0; k < 2; ++k) {
        put(s, "<section id=\"");
        put(s, sections[k].id);
        put(s, "\">\n<h2>");
        put(s, sections[k].word);
        put(s, " <span class=\"n\">(");
        put_number(s, sec[k].n);
        put(s, ")</span></h2>\n");
        // In groups: Chromium checks each box of content-visibility against
        // the viewport in every frame, and 20,000 of them cost a keystroke of
        // the search some 40 ms; 200 groups cost nothing to speak of.
        for (std::size_t i = 0; i < sec[k].n; ++i) {
            if (i % article_group == 0)
                put(s, "<div class=\"g\">");
            put_article(s, sections[k].prefix, sec[k].e[i]);
            if (i % article_group == article_group - 1 || i + 1 == sec[k].n)
                put(s, "</div>\n");
        }
        put(s, "</section>\n");
    }
    put(s, "</main>\n<script>");
    put(s, page_script);
    put(s, "</script>\n</body>\n</html>\n");
}

} // namespace

bool write_page(int in_fd, const char *in_name, int out_fd, const char *out_name, const char *title)
{
    char *data = nullptr;
    std::size_t len = 0;
    if (!read_all(in_fd, in_name, &data, &len))
        return false;
    section sec[2];
    bool ok = split_document(bytes(data, len), in_name, sec) &&
              sort_section(&sec[0], bytes(data, len), in_name) &&
              sort_section(&sec[1], bytes(data, len), in_name);
    if (ok) {
        auto *s = static_cast<sink *>(std::malloc(sizeof(sink)));
        if (s == nullptr) {
            report_error(out_name, ENOMEM);
            ok = false;
        } else {
            s->fd = out_fd;
            s->name = out_name;
            s->failed = false;
            s->len = 0;
            put_page(s, bytes(title), sec);
            ok = flush(s);
            std::free(s);
        }
    }
    std::free(sec[0].e);
    std::free(sec[1].e);
    std::free(data);
    return ok;
}
