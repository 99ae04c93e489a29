// The source scanner: finds the bytes between each start marker and the next
// end marker in the bytes it is fed, counting lines; with the program-wide
// state that it keeps for the entry writer.
//
// The matcher it reproduces is deliberately naive: a byte that breaks a partial
// match of the start marker is not tried again as the marker's first byte, so
// "** Description:" is missed and "* * * Description:" is found. Scanning byte
// by byte through that matcher is slow, so the scan jumps from one place where
// a whole marker may begin to the next (find_marker) and works out the
// matcher's exact state there from the bytes before it (starts_match).
//
// Working out that state needs only a few bytes because the start marker holds
// exactly one '*', at its start (docsift.h asserts it):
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

#include "docsift.h"

char buf[buf_size];
std::int64_t line_count = 1;
const char *dfile = nullptr;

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
// at `known` (known <= q). A '*' fails to start one exactly when a started
// match has reached it: the nearest '*' before it lies less than a marker's
// length back, the bytes between are the marker's next bytes, and that '*'
// itself started a match. Such chains lie between `known` and q, and the
// next search starts after q, so no byte is walked back over twice.
bool starts_match(const char *q, const char *known)
{
    bool starting = true;
    for (const char *cur = q;;) {
        const char *lo = cur - known > static_cast<std::ptrdiff_t>(marker_len - 1)
                             ? cur - (marker_len - 1)
                             : known;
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
std::size_t match_at_end(const char *known, const char *end)
{
    const char *lo =
        end - known > static_cast<std::ptrdiff_t>(marker_len - 1) ? end - (marker_len - 1) : known;
    const char *s = last_star(lo, end);
    if (s == nullptr)
        return 0;
    auto len = static_cast<std::size_t>(end - s);
    if (std::memcmp(s + 1, start.data() + 1, len - 1) != 0 || !starts_match(s, known))
        return 0;
    return len;
}

void collect(scan_state *s, const char *p, std::size_t n)
{
    if (s->fill + n < buf_size)
        std::memcpy(buf + s->fill, p, n);
    s->fill += n; // past the capacity the block is only measured, then dropped
}

void hand_over(scan_state *s)
{
    if (s->fill < buf_size) {
        buf[s->fill] = '\0';
        s->on_block(buf);
    } else {
        s->on_too_long();
    }
    s->collecting = false;
    s->fill = 0;
}

} // namespace

void scan_begin(scan_state *s, void (*on_block)(char *), void (*on_too_long)())
{
    *s = scan_state{on_block, on_too_long, 0, 0, false};
    line_count = 1;
}

void scan_feed(scan_state *s, const char *p, std::size_t n)
{
    const char *const end = p + n;
    const char *counted = p; // line feeds before this are in line_count
    const char *known = p;   // no match is in progress here (once match == 0)

    while (p < end) {
        if (s->collecting) {
            auto brace = static_cast<const char *>(
                std::memchr(p, end_byte, static_cast<std::size_t>(end - p)));
            const char *stop = brace != nullptr ? brace : end;
            collect(s, p, static_cast<std::size_t>(stop - p));
            if (brace == nullptr)
                break;
            line_count += count_lf(counted, brace);
            counted = brace + 1;
            hand_over(s);
            p = known = brace + 1;
            continue;
        }
        if (s->match > 0) {
            // A partial match carried over from the previous read block.
            while (p < end && s->match > 0) {
                if (*p++ != start[s->match]) {
                    s->match = 0;
                } else if (++s->match == marker_len) {
                    s->match = 0;
                    s->collecting = true;
                }
            }
            known = p;
            continue;
        }
        if (end - p >= static_cast<std::ptrdiff_t>(marker_len)) {
            // Every complete marker that starts in [p, limit) ends in this block.
            const char *limit = end - (marker_len - 1);
            line_count += count_lf(counted, p);
            const char *q = find_marker(p, limit, &line_count);
            counted = q;
            if (q < limit) {
                p = counted = q + 1; // q is a '*', no line feed
                if (std::memcmp(q, start.data(), marker_len) != 0)
                    continue;
                if (starts_match(q, known)) {
                    s->collecting = true;
                    p = counted = q + marker_len;
                } else {
                    known = p; // the '*' broke a match and was dropped
                }
                continue;
            }
        }
        s->match = match_at_end(known, end);
        break;
    }
    line_count += count_lf(counted, end);
}
