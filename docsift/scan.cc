// The source scanner: finds the bytes between each start marker and the next
// end marker in the bytes it is fed, counting lines, and hands each block to
// its client.
//
// The matcher it reproduces is deliberately naive: a byte that breaks a partial
// match of the start marker is not tried again as the marker's first byte, so
// "** Description:" is missed and "* * * Description:" is found. Scanning byte
// by byte through that matcher is slow, so the scan jumps from one place where
// a whole marker may begin to the next (the search, s->find) and works out the
// matcher's exact state there from the bytes before it (starts_match).
//
// Working out that state needs only a few bytes because the start marker holds
// exactly one '*', at its start (scan.h asserts it):
//   - a match in progress stands at one of the marker's later bytes, none of
//     them a '*', so a '*' always breaks it, and the '*' that broke it starts
//     nothing;
//   - a match in progress began at a '*', and the bytes it has matched since
//     are later marker bytes, none a '*'; so it began at the nearest earlier
//     '*', less than a marker's length back.
// So a '*' starts a match unless the nearest earlier '*' started one that the
// bytes between carried on to it; whether that '*' started one depends on the
// '*' before it in the same way, and so on back along a chain of '*'s each
// less than a marker's length apart, to a '*' that nothing reaches.
#include <cstring>

#include "scan.h"

namespace {

constexpr std::size_t marker_len = start.size(); // 14
constexpr char end_byte = stend[0];

// Last '*' in [lo, end), or nullptr.
const char *last_star(const char *lo, const char *end)
{
    while (end > lo)
        if (*--end == '*')
            return end;
    return nullptr;
}

// Whether the '*' at q starts a match, given that no match is in progress
// at `no_match` (no_match <= q). A '*' fails to start one exactly when a started
// match has reached it: the nearest '*' before it lies less than a marker's
// length back, the bytes between are the marker's next bytes, and that '*'
// itself started a match. Such chains lie between `no_match` and q, and the
// next search starts after q, so no byte is walked back over twice.
bool starts_match(const char *q, const char *no_match)
{
    bool starting = true;
    for (const char *cur = q;;) {
        const char *lo = cur - no_match > static_cast<std::ptrdiff_t>(marker_len - 1)
                             ? cur - (marker_len - 1)
                             : no_match;
        const char *s = last_star(lo, cur);
        if (s == nullptr ||
            std::memcmp(s + 1, start.data() + 1, static_cast<std::size_t>(cur - s - 1)) != 0)
            return starting;
        starting = !starting;
        cur = s;
    }
}

// Bytes of the start marker matched at `end`, where fewer than a marker's
// length of bytes lie after the last place searched.
std::size_t match_at_end(const char *no_match, const char *end)
{
    const char *lo = end - no_match > static_cast<std::ptrdiff_t>(marker_len - 1)
                         ? end - (marker_len - 1)
                         : no_match;
    const char *s = last_star(lo, end);
    if (s == nullptr)
        return 0;
    auto len = static_cast<std::size_t>(end - s);
    if (std::memcmp(s + 1, start.data() + 1, len - 1) != 0 || !starts_match(s, no_match))
        return 0;
    return len;
}

void collect(scan_state *s, const char *p, std::size_t n)
{
    if (s->fill + n < buf_size)
        std::memcpy(s->buf + s->fill, p, n);
    s->fill += n; // past the capacity the block is only measured, then dropped
}

void hand_over(scan_state *s)
{
    if (s->fill < buf_size) {
        s->buf[s->fill] = '\0';
        s->client.on_block(s, s->buf);
    } else {
        s->client.on_too_long(s);
    }
    s->collecting = false;
    s->fill = 0;
}

// Where one scan_feed stands in the bytes it was given.
struct feed {
    const char *p;          // the next byte to take
    const char *const end;  // past the last byte
    const char *lf_counted; // the line feeds before this are in s->line_count
    const char *no_match;   // no partial match is in progress here (once match == 0)
};

// Collecting: stores the bytes up to the next "{" and hands the block over
// there, or stores them all when no "{" comes.
void collect_step(scan_state *s, feed *f)
{
    auto brace = static_cast<const char *>(
        std::memchr(f->p, end_byte, static_cast<std::size_t>(f->end - f->p)));
    if (brace == nullptr) {
        collect(s, f->p, static_cast<std::size_t>(f->end - f->p));
        f->p = f->end;
        return;
    }
    collect(s, f->p, static_cast<std::size_t>(brace - f->p));
    s->line_count += count_lf(f->lf_counted, brace);
    f->lf_counted = brace + 1;
    hand_over(s);
    f->p = f->no_match = brace + 1;
}

// Seeking: goes on to the next place where the matcher completes a start
// marker and starts collecting after it, or to the end of the bytes with
// the partial match that stands there.
void seek_step(scan_state *s, feed *f)
{
    if (s->match > 0) {
        // A partial match carried over from the previous bytes fed.
        while (f->p < f->end && s->match > 0) {
            if (*f->p++ != start[s->match]) {
                s->match = 0;
            } else if (++s->match == marker_len) {
                s->match = 0;
                s->collecting = true;
            }
        }
        f->no_match = f->p;
        return;
    }
    if (f->end - f->p >= static_cast<std::ptrdiff_t>(marker_len)) {
        // Every complete marker that starts in [p, limit) ends in these bytes.
        const char *limit = f->end - (marker_len - 1);
        s->line_count += count_lf(f->lf_counted, f->p);
        const char *q = s->find(f->p, limit, &s->line_count);
        f->lf_counted = q;
        if (q < limit) {
            f->p = f->lf_counted = q + 1; // q is a '*', no line feed
            if (std::memcmp(q, start.data(), marker_len) != 0)
                return;
            if (starts_match(q, f->no_match)) {
                s->collecting = true;
                f->p = f->lf_counted = q + marker_len;
            } else {
                f->no_match = f->p; // the '*' broke a match and was dropped
            }
            return;
        }
    }
    s->match = match_at_end(f->no_match, f->end);
    f->p = f->end;
}

} // namespace

void scan_begin(scan_state *s, const scan_client &client, const char *dfile)
{
    // buf is left as it is: a block is collected from its start.
    s->client = client;
    s->dfile = dfile;
    s->line_count = 1;
    s->lost = 0;
    s->find = find_marker;
    s->match = 0;
    s->fill = 0;
    s->collecting = false;
}

void scan_feed(scan_state *s, const char *p, std::size_t n)
{
    feed f = {p, p + n, p, p};
    while (f.p < f.end) {
        if (s->collecting) {
            collect_step(s, &f);
        } else {
            seek_step(s, &f);
            if (s->collecting && s->client.on_start != nullptr)
                s->client.on_start(s); // line_count is the marker's line: it holds no line feed
        }
    }
    s->line_count += count_lf(f.lf_counted, f.end);
}
