// The check: each block that docsift's scanner hands over is split by
// docsift's own split_block and looked at for the ways in which it goes
// wrong; between the blocks, a search finds text that a reader takes for a
// start marker and the scanner does not.
//
// A near-miss is a '*' or "//", any blanks (spaces and tabs), the word
// "description" in any case and a ':'. The search keys on the ':', a rare
// byte in source text, and looks back from it. At each one found, the
// scanner is fed up to it, so that the scanner's own state says whether the
// text lies inside a block (prose, which docsift keeps) or between blocks,
// where docsift never sees it. A near-miss is held back until the scanner is
// past its line: a start marker later on that line makes it none.
#include <cstring>
#include <string_view>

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

// Whether the bytes before w end with what leads a near-miss in, a '*' or
// "//". The bytes before lo are known only by `tail` (0: they end with a
// lead-in and blanks) and `slash` (the last of them is a '/').
bool lead_in_before(const char *lo, const char *w, int tail, bool slash)
{
    if (w == lo)
        return tail == 0;
    if (w[-1] == '*')
        return true;
    return w[-1] == '/' && (w - 1 > lo ? w[-2] == '/' : slash);
}

// Whether c is letter i of the word in either case: the word is lower case,
// and only a letter and its upper-case form give it with bit 5 set.
bool is_letter(char c, std::size_t i)
{
    return static_cast<char>(c | 0x20) == word[i];
}

// Whether the ':' at q ends a near-miss, given the bytes [lo, q) before it
// and the pattern state `tail` and `slash` that the bytes before lo left.
bool ends_near_miss(const char *lo, const char *q, int tail, bool slash)
{
    const auto have = static_cast<std::size_t>(q - lo);
    if (have < word.size()) {
        if (tail < 0 || static_cast<std::size_t>(tail) + have != word.size())
            return false;
        for (std::size_t i = 0; i < have; ++i)
            if (!is_letter(lo[i], static_cast<std::size_t>(tail) + i))
                return false;
        return true;
    }
    const char *w = q - word.size();
    for (std::size_t i = word.size(); i-- > 0;) // from the end: most ':' fail at once
        if (!is_letter(w[i], i))
            return false;
    while (w > lo && is_blank(w[-1]))
        --w;
    return lead_in_before(lo, w, tail, slash);
}

// The pattern state after [lo, end), given the state `tail` and `slash`
// before lo.
int tail_after(const char *lo, const char *end, int tail, bool slash)
{
    const char *r = end; // where the trailing run of possible letters begins
    while (r > lo && !is_blank(r[-1]) && r[-1] != '*' && r[-1] != '/') {
        --r;
        if (static_cast<std::size_t>(end - r) > word.size())
            return -1;
    }
    const auto n = static_cast<std::size_t>(end - r);
    if (r == lo) {
        // The run goes on from the bytes before lo.
        if (tail < 0 || static_cast<std::size_t>(tail) + n > word.size())
            return -1;
        for (std::size_t i = 0; i < n; ++i)
            if (!is_letter(r[i], static_cast<std::size_t>(tail) + i))
                return -1;
        return tail + static_cast<int>(n);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!is_letter(r[i], i))
            return -1;
    while (r > lo && is_blank(r[-1]))
        --r;
    return lead_in_before(lo, r, tail, slash) ? static_cast<int>(n) : -1;
}

// Tells k at `line` to the check's report, if the check shows k.
void emit(check_state *c, std::int64_t line, kind k)
{
    if ((c->shown & kind_bit(k)) != 0)
        c->report(line, k);
}

void report_near_miss(check_state *c)
{
    if (c->pending != 0) {
        emit(c, c->pending, kind::near_miss);
        c->pending = 0;
    }
}

// A near-miss at the scanner's position, which lies between blocks.
void note_near_miss(check_state *c)
{
    const std::int64_t line_count = c->scan.line_count;
    if (line_count == c->start_line || line_count == c->pending)
        return; // a start marker begins on this line, or the line has its near-miss
    report_near_miss(c);
    c->pending = line_count;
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

// Reports each line of the block's text that holds a start marker, found as
// the scanner finds one while seeking; `line` is the line of the block's
// first byte. The scanner, which is collecting there, keeps the marker as
// text.
void report_inner_markers(check_state *c, std::string_view text, std::int64_t line)
{
    std::size_t match = 0;
    std::int64_t told = 0;
    for (char b : text) {
        line += b == '\n';
        if (b != start[match]) {
            match = 0; // the byte that broke a match starts none, as in the scanner
        } else if (++match == start.size()) {
            match = 0;
            if (line != told)
                emit(c, line, kind::marker_in_block);
            told = line;
        }
    }
}

void on_start(scan_state *s)
{
    check_state *c = check_of(s);
    c->start_line = s->line_count;
    if (c->pending == s->line_count)
        c->pending = 0;
}

void on_block(scan_state *s, char *block)
{
    check_state *c = check_of(s);
    const std::int64_t line_count = s->line_count;
    report_near_miss(c); // it stands on an earlier line
    // Every byte of the block, also those after a NUL, which docsift's
    // split never sees.
    report_inner_markers(c, std::string_view(block, c->scan.fill), c->start_line);
    const block_parts b = split_block(block);
    if (b.fault != block_fault::none)
        emit(c, line_count, kind_of(b.fault));
    else if (b.name == "." || b.name == "..")
        emit(c, line_count, kind::dot_name);
    else if (is_odd_name(b.name))
        emit(c, line_count, kind::odd_name);
    else if (b.name == "README")
        emit(c, line_count, kind::readme_name);
    // Laid out as docsift expects, a block holds its comment's closing "*/",
    // and the declaration follows it.
    const std::string_view text(block);
    const std::size_t close = text.find("*/");
    std::string_view decl = b.decl;
    if (close == std::string_view::npos) {
        emit(c, line_count, kind::brace_in_description);
    } else if (b.fault != block_fault::no_public && b.desc.find("*/") == std::string_view::npos) {
        emit(c, line_count, kind::public_in_description);
        // A ';' of the prose after that "public" is no prototype's: the
        // declaration as written follows the "*/".
        decl = std::string_view(text.data() + close + 2, text.size() - close - 2);
    } else if (b.fault != block_fault::no_public &&
               !only_space(std::string_view(text.data() + close + 2, b.desc.size() - close - 2))) {
        emit(c, line_count, kind::text_before_public);
    }
    if (is_prototype(decl))
        emit(c, line_count, kind::prototype);
}

void on_too_long(scan_state *s)
{
    check_state *c = check_of(s);
    report_near_miss(c);
    emit(c, s->line_count, kind::block_too_long);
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
        return {"block-too-long", "block longer than 1999 bytes: docsift drops it and reports it; "
                                  "shorten the description"};
    case kind::dot_name:
        return {"dot-name", "function name \".\" or \"..\": docsift writes no entry and reports "
                            "it; give the function a name"};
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

void check_begin(check_state *c, report_fn report, void *ctx, kind_mask shown)
{
    scan_begin(&c->scan, {on_block, on_too_long, on_start, c});
    c->to = report;
    c->ctx = ctx;
    c->shown = shown;
    c->start_line = 0;
    c->pending = 0;
    c->tail = -1;
    c->slash = false;
}

void check_feed(check_state *c, const char *p, std::size_t n)
{
    const char *const end = p + n;
    const char *fed = p; // the scanner has taken the bytes before this
    for (const char *q = p; q < end; ++q) {
        q = static_cast<const char *>(std::memchr(q, ':', static_cast<std::size_t>(end - q)));
        if (q == nullptr)
            break;
        if (!ends_near_miss(p, q, c->tail, c->slash))
            continue;
        // No block begins or ends between the near-miss's '*' and its ':',
        // but for a start marker that is the near-miss itself and is seen
        // when the ':' is fed; so the state here is the state at the '*'.
        scan_feed(&c->scan, fed, static_cast<std::size_t>(q - fed));
        fed = q;
        if (!c->scan.collecting)
            note_near_miss(c);
    }
    scan_feed(&c->scan, fed, static_cast<std::size_t>(end - fed));
    c->tail = tail_after(p, end, c->tail, c->slash);
    if (n != 0)
        c->slash = end[-1] == '/';
}

void check_end(check_state *c)
{
    report_near_miss(c);
    if (c->scan.collecting)
        emit(c, c->start_line, kind::unterminated);
}

scan_sink check_sink(check_state *c)
{
    return {feed_check, c};
}
