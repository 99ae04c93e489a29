// The rule docsift follows, written the plain way: the start-marker matcher
// taken one byte at a time, and the text of one entry. The tests and the
// fuzzer check the real scanner and entry writer against it, and the
// benchmark generator writes the entries it expects with it. It takes nothing
// from docsift itself (the marker is written out again here), so that a
// change to the program is checked against a separate statement of the rule.
// Header-only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace docsift_model {

inline constexpr std::string_view start_marker = "* Description:";
inline constexpr char end_marker = '{';
inline constexpr std::size_t capacity = 1999; // the longest block docsift keeps

// What the scanner hands over when a block ends: the block's bytes up to its
// first NUL, or the news that it was too long to keep; with line_count then.
struct scan_event {
    bool too_long = false;
    std::string text;
    std::int64_t line = 0;
    bool operator==(const scan_event &) const = default;
};

// The scanner, straight from the matching rule: a byte that breaks a partial
// match of the start marker is not tried again as the marker's first byte.
class scanner {
public:
    // Takes the next byte; true when it is the "{" that ends a block.
    bool feed(char c)
    {
        if (c == '\n')
            ++line_;
        if (!collecting_) {
            if (c != start_marker[match_]) {
                match_ = 0;
            } else if (++match_ == start_marker.size()) {
                match_ = 0;
                collecting_ = true;
                block_.clear();
            }
            return false;
        }
        if (c == end_marker) {
            collecting_ = false;
            return true;
        }
        block_ += c;
        return false;
    }

    // line_count: one more than the line feeds taken so far.
    std::int64_t line() const { return line_; }
    // Whether the bytes taken so far end inside a block.
    bool collecting() const { return collecting_; }

    // What is handed over for the block that the last feed ended.
    scan_event event() const
    {
        if (block_.size() > capacity)
            return {true, {}, line_};
        return {false, block_.substr(0, block_.find('\0')), line_};
    }

private:
    std::int64_t line_ = 1;
    std::size_t match_ = 0; // bytes of the start marker matched so far
    bool collecting_ = false;
    std::string block_; // every byte of the block being collected
};

// Everything the scanner hands over for `in`, in order; *end_line gets
// line_count after the last byte.
inline std::vector<scan_event> scan(std::string_view in, std::int64_t *end_line)
{
    scanner s;
    std::vector<scan_event> events;
    for (char c : in)
        if (s.feed(c))
            events.push_back(s.event());
    *end_line = s.line();
    return events;
}

// Why a block names no entry file.
enum class fault { none, no_public, no_name, slash_in_name, name_too_long };

// A block split at its first "public" into description and declaration, and
// the function name: the bytes between the blank or line feed nearest before
// the declaration's first "(" and that "(".
struct parts {
    std::string desc, decl, name;
    fault why = fault::none;
};

inline parts split(std::string_view block)
{
    parts p;
    const std::size_t pub = block.find("public");
    if (pub == std::string_view::npos) {
        p.why = fault::no_public;
        return p;
    }
    p.desc = block.substr(0, pub);
    p.decl = block.substr(pub + 6);
    const std::size_t paren = p.decl.find('(');
    std::size_t sep = std::string::npos;
    for (std::size_t i = 0; paren != std::string::npos && i < paren; ++i)
        if (p.decl[i] == ' ' || p.decl[i] == '\n')
            sep = i;
    if (sep == std::string::npos || sep + 1 == paren) {
        p.why = fault::no_name;
        return p;
    }
    p.name = p.decl.substr(sep + 1, paren - sep - 1);
    if (p.name.find('/') != std::string::npos)
        p.why = fault::slash_in_name;
    else if (p.name.size() >= 100) // a name of 99 bytes and its NUL fill docsift's buffer
        p.why = fault::name_too_long;
    return p;
}

// One entry as the entry writer appends it: the declaration, then a comment
// with the source name (none when source is nullptr), the line and the
// description, then two empty lines.
inline std::string entry_text(std::string_view decl, const char *source, std::int64_t line,
                              std::string_view desc)
{
    std::string e(decl);
    e += "\n/*\n";
    if (source != nullptr) {
        e += " * Source: ";
        e += source;
        e += '\n';
    }
    e += " * Line: ";
    e += std::to_string(line);
    e += "\n *\n * Description:";
    e += desc;
    e += "\n\n";
    return e;
}

} // namespace docsift_model
