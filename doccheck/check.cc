// The check: each block that docsift's scanner hands over is split by
// docsift's own split_block and looked at for the ways in which it goes
// wrong; between the blocks, a search finds text that a reader takes for a
// start marker and the scanner does not; beside the scanner, a lexer follows
// C's comments and #if 0 so as to tell where a start marker stands.
//
// A near-miss is a '*' or "//", any blanks (spaces and tabs), a word of
// letters one edit or none from "description" in any case, any blanks and
// a ':'. The search keys on the ':', a rare byte in source text, and looks
// back from it. At each one found, the scanner is fed up to it, so that the
// scanner's own state says whether the text lies inside a block (prose,
// which docsift keeps) or between blocks, where docsift never sees it. A
// near-miss is held back until the scanner is past its line: a start marker
// later on that line makes it none.
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "doccheck.h"

namespace {

constexpr std::string_view word = "description";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// White space of any kind, as C has it: layout, which no reader sees as text.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool only_space(std::string_view s)
{
    for (char c : s)
        if (!is_space(c))
            return false;
    return true;
}

bool is_letter(char c)
{
    const char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'z';
}

bool is_identifier_byte(char c)
{
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// Whether the letters w are "description", in any case, or one edit from
// it: a letter missing, added or changed, or two neighbours swapped.
bool near_word(const char *w, std::size_t n)
{
    const auto at = [&](std::size_t i) { return static_cast<char>(w[i] | 0x20); };
    const std::size_t m = word.size();
    if (n == m) {
        std::size_t first = m, count = 0;
        for (std::size_t i = 0; i < m; ++i) {
            if (at(i) != word[i]) {
                first = count++ == 0 ? i : first;
            }
        }
        if (count <= 1)
            return true;
        return count == 2 && first + 1 < m && at(first) == word[first + 1] &&
               at(first + 1) == word[first];
    }
    if (n + 1 != m && n != m + 1)
        return false;
    // One letter more in the longer: skip it where the two first differ.
    const char *longer = n > m ? w : word.data();
    const char *shorter = n > m ? word.data() : w;
    const std::size_t ns = n > m ? m : n;
    const auto low = [](char c) { return static_cast<char>(c | 0x20); };
    std::size_t i = 0;
    while (i < ns && low(longer[i]) == low(shorter[i]))
        ++i;
    for (; i < ns; ++i)
        if (low(longer[i + 1]) != low(shorter[i]))
            return false;
    return true;
}

// The bytes before q, back to lo and then on into the carried tail, with
// each run of blanks as one ' ', at most `room` of them: written to the end
// of out; returns where they begin.
constexpr std::size_t tail_room = sizeof(check_state::tail);
std::size_t normal_tail(const check_state *c, const char *lo, const char *q, char (&out)[tail_room])
{
    std::size_t at = tail_room;
    const auto put = [&](char b) {
        if (is_blank(b)) {
            if (at < tail_room && out[at] == ' ')
                return;
            b = ' ';
        }
        out[--at] = b;
    };
    for (const char *r = q; r > lo && at > 0; --r)
        put(r[-1]);
    for (std::size_t i = c->tail_len; i > 0 && at > 0; --i)
        put(c->tail[i - 1]);
    return at;
}

// Whether the normal tail t[0, n), which ends right before a ':', ends a
// near-miss.
bool tail_is_near_miss(const char *t, std::size_t n)
{
    std::size_t i = n;
    if (i > 0 && t[i - 1] == ' ')
        --i;
    std::size_t j = i;
    while (j > 0 && is_letter(t[j - 1]))
        --j;
    if (j == 0 || !near_word(t + j, i - j))
        return false; // no lead-in before the letters, or none seen
    if (t[j - 1] == ' ')
        --j;
    return j > 0 && (t[j - 1] == '*' || (j > 1 && t[j - 1] == '/' && t[j - 2] == '/'));
}

// Whether the ':' at q, in the piece that begins at lo, ends a near-miss.
bool ends_near_miss(const check_state *c, const char *lo, const char *q)
{
    // Most ':' fail at once, by the bytes of the piece alone: no run of ten
    // to twelve letters before them, but for blanks. Only where the pattern
    // may reach into the piece before do the carried bytes count.
    const char *r = q;
    if (r > lo && !is_letter(r[-1])) {
        if (!is_blank(r[-1]))
            return false;
        while (r > lo && is_blank(r[-1]))
            --r;
    }
    if (r > lo) {
        // Ten letters at the least: most words before a ':' are shorter.
        constexpr auto shortest = static_cast<long>(word.size()) - 1;
        if (!is_letter(r[-1]) || (r - lo >= shortest && (!is_letter(r[-shortest]) ||
                                                         !is_letter(r[-4]) || !is_letter(r[-7]))))
            return false;
        const char *w = r;
        while (w > lo && is_letter(w[-1]) && r - w <= static_cast<long>(word.size()) + 1)
            --w;
        const auto n = static_cast<std::size_t>(r - w);
        if (w > lo || n > word.size() + 1) {
            if (n + 1 < word.size() || n > word.size() + 1 || !near_word(w, n))
                return false;
            const char *b = w;
            while (b > lo && is_blank(b[-1]))
                --b;
            if (b > lo + 1 || (b > lo && b[-1] == '*'))
                return b[-1] == '*' || (b[-1] == '/' && b[-2] == '/');
        }
    }
    char t[tail_room];
    const std::size_t from = normal_tail(c, lo, q, t);
    return tail_is_near_miss(t + from, tail_room - from);
}

// Passes a finding of kind k at `line` on to the check's client, if the
// check shows k.
void tell(check_state *c, std::int64_t line, kind k, std::size_t size = 0)
{
    if ((c->shown & kind_bit(k)) != 0)
        c->to(c->ctx, finding{line, k, size, nullptr});
}

void tell_near_miss(check_state *c)
{
    if (c->pending != 0) {
        tell(c, c->pending, kind::near_miss);
        c->pending = 0;
    }
}

// A near-miss at the scanner's position, which lies between blocks.
void hold_near_miss(check_state *c)
{
    const std::int64_t line_count = c->scan.line_count;
    if (line_count == c->start_line || line_count == c->pending)
        return; // a start marker begins on this line, or the line has its near-miss
    tell_near_miss(c);
    c->pending = line_count;
}

// ---- the lexer ----------------------------------------------------------
//
// It keys on '/' (a comment opens or closes) and '#' (a preprocessor line)
// and looks at the bytes around them; a string literal is looked for only
// where a comment seems to open, on that line's code so far. Only a '#'
// that is the first byte of its line but for blanks begins a directive, and
// only a literal "#if 0" opens disabled code, up to its #else, #elif or
// #endif.

enum : unsigned char { code, block_comment, line_comment };
enum : unsigned char { no_directive, before_name, in_name, before_value, after_zero };

// Where the reading of a line's code stands as to literals.
enum : unsigned char { no_literal, in_string, in_string_escape };

// Reads the code of one line, the bytes a[0, na) and then b[0, nb), on from
// *state; returns how many of them are settled. A "'" begins a character
// literal only where one ends two or three bytes on ('x' or '\\x'), so that
// other uses of "'" open nothing. With `all`, every byte is settled, and a
// "'" that the bytes at hand do not close opens nothing; else the reading
// stops at such a "'", which the bytes after them may yet close.
std::size_t read_literals(unsigned char *state, const char *a, std::size_t na, const char *b,
                          std::size_t nb, bool all)
{
    const std::size_t n = na + nb;
    const auto at = [&](std::size_t i) { return i < na ? a[i] : b[i - na]; };
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = at(i);
        if (*state != no_literal) {
            *state = *state == in_string_escape ? in_string
                     : ch == '\\'               ? in_string_escape
                     : ch == '"'                ? no_literal
                                                : in_string;
            continue;
        }
        if (ch == '"') {
            *state = in_string;
            continue;
        }
        if (ch != '\'')
            continue;
        // The bytes that settle it: the third after a '\\', else the second.
        const std::size_t close = i + 1 < n && at(i + 1) == '\\' ? i + 3 : i + 2;
        if (close < n) {
            if (at(close) == '\'')
                i = close;
        } else if (!all) {
            return i;
        }
    }
    return n;
}

// Whether the byte at e, in code, stands inside a literal of its line.
bool in_literal(const lex_state *x, const char *e)
{
    const char *from = x->code_since;
    const void *nl = memrchr(from, '\n', static_cast<std::size_t>(e - from));
    unsigned char state = no_literal;
    const char *carried = nullptr;
    std::size_t carried_len = 0;
    if (nl != nullptr) {
        from = static_cast<const char *>(nl) + 1;
    } else if (from == x->lo) {
        state = x->literal;
        carried = x->literal_tail;
        carried_len = x->literal_tail_len;
    }
    read_literals(&state, carried, carried_len, from, static_cast<std::size_t>(e - from), true);
    return state != no_literal;
}

// Code begins a new line, or goes on after a comment: no literal is open.
void fresh_line(lex_state *x)
{
    x->literal = no_literal;
    x->literal_tail_len = 0;
}

// Whether only blanks stand between the last line feed and h.
bool line_blank_before(const lex_state *x, const char *h)
{
    for (const char *r = h; r > x->lo; --r) {
        if (r[-1] == '\n')
            return true;
        if (!is_blank(r[-1]))
            return false;
    }
    return x->line_blank;
}

// A directive's name and, after "if", whether its value is a literal 0.
void take_directive(lex_state *x, bool zero)
{
    const std::string_view name(x->word, x->word_len);
    x->directive = no_directive;
    if (x->if0_depth == 0) {
        if (name == "if" && zero)
            x->if0_depth = 1;
    } else if (name == "if" || name == "ifdef" || name == "ifndef") {
        ++x->if0_depth;
    } else if (name == "endif") {
        --x->if0_depth;
    } else if ((name == "else" || name == "elif") && x->if0_depth == 1) {
        x->if0_depth = 0;
    }
}

// Reads byte b of a directive; false when b is not part of what it reads
// (and the lexer takes it as any byte).
bool read_directive(lex_state *x, char b)
{
    switch (x->directive) {
    case before_name:
        if (is_blank(b))
            return true;
        if (is_letter(b)) {
            x->directive = in_name;
            x->word[0] = b;
            x->word_len = 1;
            return true;
        }
        x->directive = no_directive;
        return false;
    case in_name:
        if (is_letter(b) && x->word_len < sizeof x->word) {
            x->word[x->word_len++] = b;
            return true;
        }
        if (std::string_view(x->word, x->word_len) == "if" && is_blank(b)) {
            x->directive = before_value;
            return true;
        }
        take_directive(x, false);
        return false;
    case before_value:
        if (is_blank(b))
            return true;
        if (b == '0') {
            x->directive = after_zero;
            return true;
        }
        take_directive(x, false);
        return false;
    case after_zero:
        // The value is the 0 alone when only blanks and then the line's end
        // or a comment follow it: "#if 0 || 1" and a continued line are live.
        if (is_blank(b))
            return true;
        take_directive(x, b == '\n' || b == '\r' || b == '/');
        return false;
    }
    return false;
}

// The next b at or after x->at in the piece (end when none), looked for
// once and kept in *cached.
const char *next_of(const lex_state *x, const char **cached, char b)
{
    if (*cached == nullptr || *cached < x->at) {
        const void *f = std::memchr(x->at, b, static_cast<std::size_t>(x->end - x->at));
        *cached = f != nullptr ? static_cast<const char *>(f) : x->end;
    }
    return *cached;
}

// Opens a comment of the kind that the byte after a '/' gives, whose second
// byte stands at `second`; false when it gives none.
bool open_comment(lex_state *x, const char *second)
{
    if (*second == '*') {
        x->mode = block_comment;
        x->body = second + 1;
        x->at = second + 1;
        return true;
    }
    if (*second == '/') {
        x->mode = line_comment;
        x->at = second + 1;
        return true;
    }
    return false;
}

// Lexes the piece up to `to`.
void lex_to(lex_state *x, const char *to)
{
    while (x->at < to) {
        if (x->mode == code) {
            if (x->slash_pending) {
                x->slash_pending = false;
                if (open_comment(x, x->at))
                    continue;
            }
            if (x->directive != no_directive) {
                if (read_directive(x, *x->at))
                    ++x->at;
                continue;
            }
            const char *slash = next_of(x, &x->slash, '/');
            const char *hash = next_of(x, &x->hash, '#');
            const char *e = slash < hash ? slash : hash;
            if (e >= to) {
                x->at = to;
                break;
            }
            x->at = e + 1;
            if (e == hash) {
                if (line_blank_before(x, e))
                    x->directive = before_name;
            } else if (e + 1 == x->end) {
                x->slash_pending = !in_literal(x, e);
            } else if ((e[1] == '*' || e[1] == '/') && !in_literal(x, e)) {
                open_comment(x, e + 1);
            }
        } else if (x->mode == block_comment) {
            if (x->star_pending) {
                x->star_pending = false;
                if (*x->at == '/') {
                    x->mode = code;
                    x->code_since = ++x->at;
                    fresh_line(x);
                    continue;
                }
            }
            const char *e = next_of(x, &x->slash, '/');
            for (; e < to && !(e - 1 >= x->body && e[-1] == '*'); e = next_of(x, &x->slash, '/'))
                x->at = e + 1;
            if (e >= to) {
                x->at = to;
                break;
            }
            x->mode = code;
            x->code_since = x->at = e + 1;
            fresh_line(x);
        } else {
            const char *e = x->at;
            for (;;) {
                const void *nl = std::memchr(e, '\n', static_cast<std::size_t>(to - e));
                if (nl == nullptr) {
                    e = nullptr;
                    break;
                }
                e = static_cast<const char *>(nl);
                const bool continued = e > x->lo ? e[-1] == '\\' : x->backslash_pending;
                if (!continued)
                    break;
                ++e;
            }
            if (e == nullptr) {
                x->at = to;
                break;
            }
            x->mode = code;
            x->code_since = x->at = e + 1;
            fresh_line(x);
        }
    }
}

// Begins a piece [p, end): what the lexer keeps of the pieces before is in
// its flags and its line.
void lex_begin_piece(lex_state *x, const char *p, const char *end)
{
    x->at = x->lo = x->code_since = x->body = p;
    x->end = end;
    x->slash = x->hash = nullptr;
}

// Ends the piece that lex_to has taken whole: keeps what the next one needs.
void lex_end_piece(lex_state *x)
{
    const char *lo = x->lo;
    const char *end = x->end;
    if (end == lo)
        return;
    x->star_pending = x->mode == block_comment && end - 1 >= x->body && end[-1] == '*';
    x->backslash_pending = x->mode == line_comment && end[-1] == '\\';
    const void *last_nl = memrchr(lo, '\n', static_cast<std::size_t>(end - lo));
    if (last_nl != nullptr || x->line_blank) {
        const char *f = last_nl != nullptr ? static_cast<const char *>(last_nl) + 1 : lo;
        while (f < end && is_blank(*f))
            ++f;
        if (f < end)
            x->hash_first = *f == '#';
    }
    const char *r = end;
    while (r > lo && is_blank(r[-1]))
        --r;
    x->line_blank = r == lo ? x->line_blank : r[-1] == '\n';
    if (x->mode != code)
        return;
    const void *nl = memrchr(x->code_since, '\n', static_cast<std::size_t>(end - x->code_since));
    const char *from = nl != nullptr ? static_cast<const char *>(nl) + 1 : x->code_since;
    if (from != lo)
        fresh_line(x);
    const std::size_t carried = x->literal_tail_len;
    const auto n = static_cast<std::size_t>(end - from);
    const std::size_t settled =
        read_literals(&x->literal, x->literal_tail, carried, from, n, false);
    char rest[sizeof x->literal_tail];
    std::size_t kept = 0;
    for (std::size_t i = settled; i < carried + n; ++i)
        rest[kept++] = i < carried ? x->literal_tail[i] : from[i - carried];
    std::memcpy(x->literal_tail, rest, kept);
    x->literal_tail_len = static_cast<unsigned char>(kept);
}

// ---- public functions -----------------------------------------------------
//
// After a "public" in code, not on a preprocessor line, the bytes up to the
// first ';' or '{' tell whether it begins a definition: a name, a '(' and
// then the '{' of its body. A "public" followed by a ':', or by one of
// "<>:=,[" before the '(', is C++'s (an access label, a base class) and none.

enum : int { no_public_seen, after_word, after_blanks, before_paren, in_declaration };
enum : unsigned char { no_comment, after_slash, in_block, in_block_star, in_line };

// Takes the bytes of [p, end) after a "public" until it is settled;
// returns where it stopped: at the "{" of a definition with public_due set,
// else past the last byte taken.
const char *follow_public(check_state *c, const char *p, const char *end)
{
    for (; p < end && c->public_state != no_public_seen; ++p) {
        const char b = *p;
        // A comment on the way to the body is layout: its ';', '(' or '{'
        // settles nothing, as in "int add(int a) // the sum; it wraps".
        if (c->public_comment == after_slash) {
            c->public_comment = b == '*' ? in_block : b == '/' ? in_line : no_comment;
            if (c->public_comment != no_comment)
                continue;
        } else if (c->public_comment == in_block || c->public_comment == in_block_star) {
            c->public_comment = c->public_comment == in_block_star && b == '/' ? no_comment
                                : b == '*'                                     ? in_block_star
                                                                               : in_block;
            continue;
        } else if (c->public_comment == in_line) {
            if (b == '\n')
                c->public_comment = no_comment;
            continue;
        }
        if (c->public_state == after_word && is_identifier_byte(b)) {
            c->public_state = no_public_seen; // "publicly", not the word
            break;
        }
        if (c->public_state == after_word || c->public_state == after_blanks) {
            if (is_blank(b) || b == '\n') {
                c->public_state = after_blanks;
                continue;
            }
            c->public_state = b == ':' ? no_public_seen : before_paren;
            if (c->public_state == no_public_seen)
                break;
        }
        if (c->public_state == before_paren) {
            if (is_identifier_byte(b)) {
                if (!c->in_name)
                    c->name_len = 0;
                if (c->name_len + 1 < sizeof c->name)
                    c->name[c->name_len++] = b;
                c->in_name = true;
            } else {
                c->in_name = false;
            }
        }
        if (b == ';') {
            c->public_state = no_public_seen;
        } else if (c->public_state == before_paren && std::strchr("<>:=,[", b) != nullptr) {
            c->public_state = no_public_seen; // C++'s "public Base<T>" and the like
        } else if (b == '(' && c->public_state == before_paren) {
            c->name[c->name_len] = '\0';
            const std::string_view name(c->name, c->name_len);
            c->public_state = name.empty() || name == "decltype" || name == "sizeof"
                                  ? no_public_seen
                                  : in_declaration;
        } else if (b == '{') {
            if (c->public_state == in_declaration) {
                ++c->count.functions;
                c->count.described += c->public_described;
                c->public_due =
                    !c->public_described && (c->shown & kind_bit(kind::undocumented)) != 0;
            }
            c->public_state = no_public_seen;
            if (c->public_due)
                return p; // at the "{": told once the scanner stands there
        }
        if (b == '/' && c->public_state != no_public_seen)
            c->public_comment = after_slash;
    }
    return p;
}

// Whether the "public" at w stands on a preprocessor line: the first byte
// of its line but for blanks, in this piece or an earlier one, is a '#'.
bool on_directive_line(const lex_state *x, const char *w)
{
    const char *r = w;
    while (r > x->lo && r[-1] != '\n')
        --r;
    if (r == x->lo && !x->line_blank)
        return x->hash_first;
    while (r < w && is_blank(*r))
        ++r;
    return r < w && *r == '#';
}

// The last byte before w that is not white space, in the piece from lo or
// in the pieces before.
char solid_before(const check_state *c, const char *lo, const char *w)
{
    while (w > lo && is_space(w[-1]))
        --w;
    return w > lo ? w[-1] : c->last_solid;
}

// Whether public functions are looked for.
bool counts_publics(const check_state *c)
{
    return c->counting || (c->shown & kind_bit(kind::undocumented)) != 0;
}

// The check whose scanner s is: the context of its callbacks.
check_state *check_of(scan_state *s)
{
    return static_cast<check_state *>(s->client.ctx);
}

// Whether the name, which docsift takes and names an entry file with,
// holds a byte other than a letter, a digit or '_'.
bool is_odd_name(std::string_view name)
{
    for (char c : name) {
        const char lower = static_cast<char>(c | 0x20);
        if (!(lower >= 'a' && lower <= 'z') && !(c >= '0' && c <= '9') && c != '_')
            return true;
    }
    return false;
}

// Whether a block's declaration text, as written, declares with no body. A
// prototype ends with its ';', so its block runs on past it to the next
// "{": into another comment, a preprocessor line, another declaration. A
// K&R definition's parameter declarations end with ';' too, but its "{"
// follows them directly, and they stand between the parameter list's ")"
// and the first ';', where a prototype has nothing.
bool is_prototype(std::string_view decl)
{
    const std::size_t last = decl.rfind(';');
    if (last == std::string_view::npos)
        return false;
    if (!only_space(std::string_view(decl.data() + last + 1, decl.size() - last - 1)))
        return true;
    const std::size_t first = decl.find(';');
    const std::size_t open = decl.find('(');
    if (open > first)
        return true; // no parameter list before the ';'
    std::size_t close = open;
    for (int depth = 0; close < first; ++close) {
        depth += decl[close] == '(' ? 1 : decl[close] == ')' ? -1 : 0;
        if (depth == 0)
            break;
    }
    if (close >= first)
        return true; // a ';' inside the parameter list
    return only_space(std::string_view(decl.data() + close + 1, first - close - 1));
}

// Whether the bytes s[0, n) are UTF-8: no stray continuation byte, no
// sequence cut short, overlong, a surrogate or past U+10FFFF.
bool is_utf8(const unsigned char *s, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = b >= 0xc2 && b <= 0xdf   ? 2
                          : b >= 0xe0 && b <= 0xef ? 3
                          : b >= 0xf0 && b <= 0xf4 ? 4
                                                   : 0;
        if (len == 0 || i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
        const unsigned char second = s[i + 1];
        if ((b == 0xe0 && second < 0xa0) || (b == 0xed && second > 0x9f) ||
            (b == 0xf0 && second < 0x90) || (b == 0xf4 && second > 0x8f))
            return false;
        i += len;
    }
    return true;
}

// Whether the text after the block's first "*/" begins with the word
// "static": the block describes a function that docsift gives no entry.
bool declares_static(std::string_view text)
{
    const std::size_t close = text.find("*/");
    if (close == std::string_view::npos)
        return false;
    std::size_t i = close + 2;
    while (i < text.size() && is_space(text[i]))
        ++i;
    constexpr std::string_view word_static = "static";
    return text.size() - i >= word_static.size() &&
           std::memcmp(text.data() + i, word_static.data(), word_static.size()) == 0 &&
           (i + word_static.size() == text.size() ||
            !is_identifier_byte(text[i + word_static.size()]));
}

// Reports each line of the block's text that holds a start marker, found as
// the scanner finds one while seeking, and the line of the input's first
// CR LF when it lies in the block (crlf_line, else 0), in line order; `line`
// is the line of the block's first byte. The scanner, which is collecting
// there, keeps the marker as text.
void report_inner_markers(check_state *c, std::string_view text, std::int64_t line,
                          std::int64_t crlf_line)
{
    std::size_t match = 0;
    std::int64_t told = 0;
    for (char b : text) {
        line += b == '\n';
        if (b != start[match]) {
            match = 0; // the byte that broke a match starts none, as in the scanner
        } else if (++match == start.size()) {
            match = 0;
            if (crlf_line != 0 && crlf_line < line) {
                tell(c, crlf_line, kind::crlf);
                crlf_line = 0;
            }
            if (line != told)
                tell(c, line, kind::marker_in_block);
            told = line;
        }
    }
    if (crlf_line != 0)
        tell(c, crlf_line, kind::crlf);
}

// The scanner's on_start: notes where the block begins.
void note_start_marker(scan_state *s)
{
    check_state *c = check_of(s);
    if (!c->lexing) {
        c->stopped = true; // check_fd reads the input again, with the lexer
        return;
    }
    c->start_line = s->line_count;
    if (c->pending == s->line_count)
        c->pending = 0;
    c->block_in_code = c->marker_code;
    c->block_disabled = c->marker_off;
    if (c->block_in_code) {
        tell_near_miss(c); // it stands on an earlier line
        tell(c, s->line_count, kind::marker_in_code);
    }
}

// The scanner's on_block: reports what is wrong with the block.
void check_block(scan_state *s, char *block)
{
    check_state *c = check_of(s);
    if (c->stopped)
        return;
    const std::int64_t line_count = s->line_count;
    tell_near_miss(c);                                 // it stands on an earlier line
    const std::string_view bytes(block, c->scan.fill); // also those after a NUL
    const std::string_view text(block);
    const block_parts b = split_block(block);
    kind lost = kind{};
    if (b.fault == block_fault::no_public && declares_static(text))
        lost = kind::static_function;
    else if (b.fault != block_fault::none)
        lost = kind_of(b.fault);
    else if (b.name == "." || b.name == "..")
        lost = kind::dot_name;
    // The first CR LF that reaches an entry.
    std::int64_t crlf_line = 0;
    if (lost == kind{} && !c->crlf_told) {
        const std::size_t cr = bytes.find("\r\n");
        if (cr != std::string_view::npos) {
            c->crlf_told = true;
            crlf_line = c->start_line;
            for (std::size_t i = 0; i < cr; ++i)
                crlf_line += bytes[i] == '\n';
        }
    }
    report_inner_markers(c, bytes, c->start_line, crlf_line);
    if (lost != kind{})
        tell(c, line_count, lost);
    else if (is_odd_name(b.name))
        tell(c, line_count, kind::odd_name);
    else if (b.name == "README")
        tell(c, line_count, kind::readme_name);
    if (!c->block_in_code) {
        // Laid out as docsift expects, a block holds its comment's closing
        // "*/", and the declaration follows it.
        const std::size_t close = text.find("*/");
        std::string_view decl = b.decl;
        if (close == std::string_view::npos) {
            tell(c, line_count, kind::brace_in_description);
        } else if (b.fault != block_fault::no_public &&
                   b.desc.find("*/") == std::string_view::npos) {
            tell(c, line_count, kind::public_in_description);
            // A ';' of the prose after that "public" is no prototype's: the
            // declaration as written follows the "*/".
            decl = std::string_view(text.data() + close + 2, text.size() - close - 2);
        } else if (b.fault != block_fault::no_public &&
                   !only_space(
                       std::string_view(text.data() + close + 2, b.desc.size() - close - 2))) {
            tell(c, line_count, kind::text_before_public);
        }
        if (is_prototype(decl))
            tell(c, line_count, kind::prototype);
    }
    if (lost == kind{} && c->block_disabled)
        tell(c, line_count, kind::disabled_code);
    if (lost == kind{} &&
        !is_utf8(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()))
        tell(c, line_count, kind::not_utf8);
}

// The scanner's on_too_long: the block is dropped.
void tell_too_long(scan_state *s)
{
    check_state *c = check_of(s);
    if (c->stopped)
        return;
    tell_near_miss(c);
    tell(c, s->line_count, kind::block_too_long, s->fill);
}

void feed_check(void *c, const char *p, std::size_t n)
{
    check_feed(static_cast<check_state *>(c), p, n);
}

kind_text describe_fault(block_fault f)
{
    switch (f) {
    case block_fault::none:
        break;
    case block_fault::no_public:
        return {"no-public",
                "block holds no \"public\": docsift writes no entry; put \"public\" before the "
                "declaration"};
    case block_fault::no_name:
        return {"no-name", "no name before the declaration's \"(\": docsift writes no entry; "
                           "write \"public TYPE NAME(\""};
    case block_fault::slash_in_name:
        return {"slash-in-name", "function name holds a \"/\": docsift writes no entry; keep "
                                 "\"/\" out of the word before \"(\""};
    case block_fault::name_too_long:
        return {"name-too-long", "function name of 100 bytes or more: docsift drops the entry and "
                                 "reports it; shorten the name"};
    }
    return {"", ""};
}

} // namespace

// The messages name docsift's limits as written text.
static_assert(buf_size - 1 == 1999 && name_size == 100,
              "the block-too-long and name-too-long messages name these limits");

kind_text describe(kind k)
{
    if (static_cast<unsigned char>(k) < block_fault_end)
        return describe_fault(static_cast<block_fault>(k));
    switch (k) {
    case kind::block_too_long:
        return {"block-too-long", "block is N bytes, over docsift's 1999 (description and "
                                  "declaration together)"};
    case kind::dot_name:
        return {"dot-name", "function name \".\" or \"..\": docsift writes no entry and reports "
                            "it; give the function a name"};
    case kind::static_function:
        return {"static-function", "block describes a static function: docsift writes no entry "
                                   "(only public functions get one)"};
    case kind::odd_name:
        return {"odd-name", "function name holds more than letters, digits and \"_\": docsift "
                            "files the entry under it; write a blank right before the name, as "
                            "in \"char* dup(\""};
    case kind::readme_name:
        return {"readme-name", "function name \"README\": docbind leaves its entry file out of "
                               "the document; rename the function"};
    case kind::public_in_description:
        return {"public-in-description", "\"public\" in the description: docsift splits the entry "
                                         "there; reword the description"};
    case kind::brace_in_description:
        return {"brace-in-description", "block ends at a \"{\" inside its comment: docsift cuts "
                                        "the description there; reword it"};
    case kind::text_before_public:
        return {"text-before-public", "text between the comment and \"public\": docsift ends "
                                      "the description with it; put \"public\" right after "
                                      "the \"*/\""};
    case kind::prototype:
        return {"prototype", "declaration has no body (\";\"): docsift runs the block on into the "
                             "next one; describe the definition"};
    case kind::disabled_code:
        return {"disabled-code", "docsift still writes this entry: it does not read the "
                                 "preprocessor"};
    case kind::not_utf8:
        return {"not-utf8", "block is not UTF-8: docsift copies its bytes as they are; write the "
                            "file in UTF-8"};
    case kind::marker_in_code:
        return {"marker-in-code", "docsift starts a description block here, outside any comment"};
    case kind::crlf:
        return {"crlf", "lines end in CR LF: docsift keeps each CR in the entries; write the file "
                        "with LF line ends"};
    case kind::marker_in_block:
        return {"marker-in-block", "start marker inside a block: docsift takes this description "
                                   "as text of the one before; end that one with the \"{\" of "
                                   "its definition"};
    case kind::near_miss:
        return {"near-miss", "not a start marker: docsift never sees this description; write "
                             "\" * Description:\""};
    case kind::unterminated:
        return {"unterminated", "no \"{\" ends the block: docsift drops it at the end of the "
                                "input; describe the definition"};
    case kind::undocumented:
        return {"undocumented", "public function NAME has no description: docsift writes no "
                                "entry for it"};
    }
    return {"", ""};
}

bool kind_named(std::string_view name, kind *k)
{
    // Kind 0 stands for block_fault::none, which is no finding.
    for (std::size_t i = 1; i < kind_count; ++i) {
        if (name == describe(static_cast<kind>(i)).name) {
            *k = static_cast<kind>(i);
            return true;
        }
    }
    return false;
}

void check_begin(check_state *c, report_fn report, void *ctx, kind_mask shown, bool lexing,
                 bool counting)
{
    scan_begin(&c->scan, {check_block, tell_too_long, note_start_marker, c});
    c->to = report;
    c->ctx = ctx;
    c->shown = shown;
    c->start_line = 0;
    c->pending = 0;
    c->tail_len = 0;
    c->lexing = lexing;
    c->counting = counting;
    c->stopped = false;
    c->marker_code = c->marker_off = c->crlf_told = false;
    c->block_in_code = c->block_disabled = false;
    c->lex = lex_state{};
    c->lex.line_blank = true;
    c->public_state = no_public_seen;
    c->public_comment = no_comment;
    c->public_match = 0;
    c->public_line = 0;
    c->public_described = false;
    c->public_after_ident = false;
    c->public_due = false;
    c->last_solid = c->public_before = '\0';
    c->name_len = 0;
    c->in_name = false;
    c->name[0] = '\0';
    c->count = {};
}

namespace {

constexpr std::string_view word_public = "public";

// Notes the "public" whose first byte is at w, before which the scanner and
// the lexer stand; `before` is the last byte before it that is not white
// space.
void note_public(check_state *c, const char *w, char before)
{
    if (c->lex.mode != code || c->lex.directive != no_directive || on_directive_line(&c->lex, w))
        return;
    if (before == ':' || before == ',')
        return; // C++'s base class
    if (in_literal(&c->lex, w))
        return;

    c->public_state = after_word;
    c->public_comment = no_comment;
    c->public_line = c->scan.line_count;
    c->public_described = c->scan.collecting;
    c->name_len = 0;
    c->in_name = false;
}

// Settles a "public" that the last piece began: returns where this piece's
// search for one, and the following of the one noted, go on.
const char *continue_public(check_state *c, const char *p, const char *end)
{
    const auto n = static_cast<std::size_t>(end - p);
    if (c->public_match != 0) {
        const std::size_t k = c->public_match;
        const std::size_t need = word_public.size() - k;
        c->public_match = 0;
        if (n < need) {
            if (std::memcmp(p, word_public.data() + k, n) == 0)
                c->public_match = static_cast<unsigned char>(k + n);
            return end;
        }
        if (std::memcmp(p, word_public.data() + k, need) != 0)
            return p;
        // The states at p are those at its first byte: the bytes between
        // are letters of the word.
        note_public(c, p, c->public_before);
        p += need;
    }
    return p;
}

// Follows a noted "public" over [*at, to), in input order with the rest of
// the check: a definition's undocumented finding is told once the scanner
// stands at its "{", after the findings of the bytes before it. The scanner
// has taken the bytes before *fed, and every ':' before `to` is looked at.
void follow_to(check_state *c, const char **fed, const char **at, const char *to)
{
    while (c->public_state != no_public_seen && *at < to) {
        *at = follow_public(c, *at, to);
        if (!c->public_due)
            continue;
        c->public_due = false;
        scan_feed(&c->scan, *fed, static_cast<std::size_t>(*at - *fed));
        *fed = *at;
        // A near-miss on an earlier line is settled; one on the line of the
        // "{" is none if a start marker follows on it.
        if (c->pending < c->scan.line_count)
            tell_near_miss(c);
        c->to(c->ctx, finding{c->public_line, kind::undocumented, 0, c->name});
        ++*at;
    }
    if (*at < to)
        *at = to;
}

// The bytes of a "public" that the piece [p, end) ends with, to be settled
// by the next.
void keep_public_tail(check_state *c, const char *p, const char *end)
{
    if (c->public_match != 0 || c->public_state != no_public_seen)
        return;
    for (std::size_t k = word_public.size() - 1; k > 0; --k) {
        if (static_cast<std::size_t>(end - p) < k)
            continue;
        const char *w = end - k;
        if (std::memcmp(w, word_public.data(), k) != 0)
            continue;
        if (w > p ? !is_identifier_byte(w[-1]) : !c->public_after_ident) {
            c->public_match = static_cast<unsigned char>(k);
            c->public_before = solid_before(c, p, w);
            return;
        }
    }
}

} // namespace

void check_feed(check_state *c, const char *p, std::size_t n)
{
    if (c->stopped)
        return;
    const char *const end = p + n;
    const char *fed = p; // the scanner has taken the bytes before this
    lex_state *x = &c->lex;
    if (c->lexing)
        lex_begin_piece(x, p, end);
    const bool publics = c->lexing && counts_publics(c);
    // Where the next ':' and "public" are looked for, in input order, and
    // the next "public" (null: not yet looked for).
    const char *colon_from = p;
    const char *pub_from = publics ? continue_public(c, p, end) : end;
    const char *pub = nullptr;
    const char *follow_at = pub_from; // a noted "public" is followed up to here
    for (;;) {
        if (pub == nullptr) {
            const void *f = pub_from < end
                                ? memmem(pub_from, static_cast<std::size_t>(end - pub_from),
                                         word_public.data(), word_public.size())
                                : nullptr;
            pub = f != nullptr ? static_cast<const char *>(f) : end;
        }
        // The ':' before the next "public".
        for (const char *q = colon_from;; ++q) {
            q = static_cast<const char *>(std::memchr(q, ':', static_cast<std::size_t>(pub - q)));
            if (q == nullptr)
                break;
            colon_from = q + 1;
            if (!ends_near_miss(c, p, q))
                continue;
            if (publics)
                follow_to(c, &fed, &follow_at, q);
            // No block begins or ends between the near-miss's '*' and its
            // ':', but for a start marker that is the near-miss itself and
            // is seen when the ':' is fed; so the state here is the state at
            // the '*'.
            scan_feed(&c->scan, fed, static_cast<std::size_t>(q - fed));
            fed = q;
            if (c->stopped)
                return;
            if (c->lexing)
                lex_to(x, q);
            c->marker_code = c->lexing && x->mode == code;
            c->marker_off = c->lexing && x->if0_depth > 0;
            if (!c->scan.collecting)
                hold_near_miss(c);
        }
        if (pub >= end)
            break;
        // A "public": a word of its own, in code?
        const char *q = pub;
        colon_from = q;
        pub_from = q + word_public.size();
        pub = nullptr;
        if (q > p ? is_identifier_byte(q[-1]) : c->public_after_ident)
            continue;
        follow_to(c, &fed, &follow_at, q);
        if (c->public_state != no_public_seen)
            continue; // a word of the declaration followed
        scan_feed(&c->scan, fed, static_cast<std::size_t>(q - fed));
        fed = q;
        lex_to(x, q);
        note_public(c, q, solid_before(c, p, q));
        follow_at = pub_from;
    }
    if (publics)
        follow_to(c, &fed, &follow_at, end);
    scan_feed(&c->scan, fed, static_cast<std::size_t>(end - fed));
    if (c->stopped)
        return;
    if (c->lexing) {
        lex_to(x, end);
        lex_end_piece(x);
    }
    if (publics && n != 0) {
        keep_public_tail(c, p, end);
        c->public_after_ident = is_identifier_byte(end[-1]);
        c->last_solid = solid_before(c, p, end);
    }
    // Only a trailing run of letters, blanks, '*' and '/' can be part of a
    // near-miss that the next piece ends: a piece that ends otherwise, as
    // one that ends a line, leaves nothing.
    if (n != 0 && !is_letter(end[-1]) && !is_blank(end[-1]) && end[-1] != '*' && end[-1] != '/') {
        c->tail_len = 0;
        return;
    }
    char t[tail_room];
    const std::size_t from = normal_tail(c, p, end, t);
    c->tail_len = static_cast<unsigned char>(tail_room - from);
    std::memcpy(c->tail, t + from, c->tail_len);
}

void check_end(check_state *c)
{
    if (c->stopped)
        return;
    tell_near_miss(c);
    if (c->scan.collecting)
        tell(c, c->start_line, kind::unterminated);
}

scan_sink check_sink(check_state *c)
{
    return {feed_check, c};
}

namespace {

// Passes the findings of check_fd on, but for the first `skip`, which its
// first pass has passed on already.
struct relay {
    report_fn to;
    void *ctx;
    std::size_t told;
    std::size_t skip;
};

// check_fd's: one at a time in a process, as scan_fd runs. Not a local
// static, which would take a guard from the C++ runtime.
check_state fd_check;

void relay_finding(void *ctx, const finding &f)
{
    auto *r = static_cast<relay *>(ctx);
    if (r->told++ >= r->skip)
        r->to(r->ctx, f);
}

} // namespace

int check_fd(int fd, bool again, report_fn report, void *ctx, kind_mask shown, coverage *counted)
{
    // The lexer costs more than the rest of the check; an input without a
    // start marker never needs it, and one that can be read again is, with
    // it, when one turns up.
    const bool lazy = again && counted == nullptr && (shown & kind_bit(kind::undocumented)) == 0;
    relay r = {report, ctx, 0, 0};
    check_state &c = fd_check;
    if (lazy) {
        check_begin(&c, relay_finding, &r, shown, false);
        if (scan_fd(fd, reads_only, check_sink(&c)) != 0)
            return -1;
        if (!c.stopped) {
            check_end(&c);
            return 0;
        }
        if (lseek(fd, 0, SEEK_SET) != 0)
            return -1;
        r.skip = r.told;
        r.told = 0;
    }
    check_begin(&c, relay_finding, &r, shown, true, counted != nullptr);
    if (scan_fd(fd, reads_only, check_sink(&c)) != 0)
        return -1;
    check_end(&c);
    if (counted != nullptr)
        *counted = c.count;
    return 0;
}
