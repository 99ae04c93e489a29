// bench_gen: writes the benchmark corpora, byte for byte the same on every machine and
// with every compiler and standard library: one fixed-seed splitmix64 stream, integer
// arithmetic only, no std::random distributions, no unordered containers.
//
//   bench_gen scan    MIB SOURCE PACK     MIB MiB of C-like text, one description block per MiB
//   bench_gen entries BLOCKS NAMES SOURCE PACK SOURCE_NAME
//                     BLOCKS description blocks spread evenly over NAMES function names
//   bench_gen small   FILES DIR           FILES entry files of about 1 KiB in DIR/efun, DIR/lfun
//   bench_gen large   MIB DIR             two files of MIB MiB in DIR/efun, two in DIR/lfun
//   bench_gen pack    SOURCE PACK [SOURCE_NAME]   the pack of any source, by the model
//   bench_gen tree    SOURCES FUNCTIONS DIR
//                     SOURCES sources of about 8 KiB in DIR/efun and DIR/lfun holding FUNCTIONS
//                     described functions, and the packs DIR/efun.pack and DIR/lfun.pack
//
// A PACK lists, in input order, what docsift writes for SOURCE: per entry a line
// "<size> <end> <name>\n" and then exactly <size> bytes, the entry, where <end> is the offset in
// SOURCE just past the "{" that ends its block; a report on standard error stands in it under an
// empty name. floor_scan, floor_append and floor_regen replay it; in a tree's pack a record of
// size 0 names a source, whose entries follow. The scan, entries and tree modes write their packs
// from the blocks they lay out, once the model finds the same in the text. Each mode ends by
// printing one summary line on standard output.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "docsift_model.h"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// A failure with errno's description, or without when errno is 0.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_gen: %s%s%s\n", what.c_str(), errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(1);
}

struct Rng {
    std::uint64_t state;

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A value in [0, n), by multiply and shift: the same on every platform.
    std::uint32_t below(std::uint32_t n)
    {
        return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
    }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    template <class T, std::size_t N> const T &pick(const T (&a)[N])
    {
        return a[below(static_cast<std::uint32_t>(N))];
    }
};

// Text being laid out, with a running line count.
struct Text {
    std::string s;
    std::uint64_t lines = 0;

    void put(std::string_view t)
    {
        s += t;
        for (char c : t)
            lines += (c == '\n');
    }
};

void write_file(const std::string &path, std::string_view bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        die(path);
}

// Words for prose and identifiers. None holds "public", "{" or "Description".
const char *const words[] = {
    "the",       "object",      "player",  "room",     "value",  "string",  "array", "mapping",
    "call",      "out",         "returns", "given",    "number", "of",      "items", "in",
    "inventory", "when",        "if",      "not",      "set",    "query",   "light", "weight",
    "file",      "name",        "path",    "user",     "living", "command", "heart", "beat",
    "shadow",    "environment", "move",    "destruct", "clone",  "load",    "save",  "restore",
    "is",        "a",           "an",      "to",       "from",   "with",    "this",  "that",
    "all",       "each",        "first",   "last",     "list",   "buffer",  "count", "size",
    "flag",      "mode",        "level",   "exit",     "door",   "closed",  "open",  "lock",
    "key",       "message",     "tell",    "write",    "read",   "log",     "error"};
const char *const types[] = {"int",     "void",   "string",      "object",
                             "mixed",   "status", "varargs int", "varargs void",
                             "mapping", "float",  "static int",  "nomask string"};
const char *const params[] = {"",
                              "void",
                              "int a",
                              "object ob",
                              "string str",
                              "string str, int flag",
                              "object ob, mixed arg",
                              "int x, int y, int z",
                              "mapping m, string key",
                              "varargs mixed *args"};
const char *const statements[] = {"x = y + 1;",
                                  "return x;",
                                  "return 0;",
                                  "i++;",
                                  "n = sizeof(arr);",
                                  "s = a * b;",
                                  "total += a * b;",
                                  "*p++ = c;",
                                  "while (*p) p++;",
                                  "foo(bar, baz);",
                                  "ob = this_player();",
                                  "str = lower_case(str);",
                                  "if (!ob) return 0;",
                                  "m[key] = value;",
                                  "break;",
                                  "continue;",
                                  "arr += ({ item });",
                                  "res = call_other(ob, \"query_name\");",
                                  "err = catch(load_object(path));",
                                  "tell_object(ob, msg);",
                                  "len = strlen(str) - 1;",
                                  "flags &= ~MASK;",
                                  "k = (k << 3) ^ k;"};
const char *const openers[] = {"if (a < b) {",
                               "for (i = 0; i < n; i++) {",
                               "while (ob = next(ob)) {",
                               "switch (mode) {",
                               "if (!str || str == \"\") {",
                               "foreach (mixed item in arr) {",
                               "do {"};
const char *const toplevel[] = {"#include <std.h>",      "#include \"room.h\"",
                                "#define MAX_ITEMS 100", "inherit \"/std/object\";",
                                "static int counter;",   "private mapping cache = ([ ]);",
                                "int *offsets;",         "string *names;",
                                "#pragma strict_types",  "nosave object owner;"};
// Lines that look like a start marker but are not one for the naive matcher.
const char *const near_misses[] = {" * Description of the hooks below.",
                                   " ** Description: not a marker, two asterisks.",
                                   " * * Description: a nested bullet.",
                                   " * Description (see above).",
                                   " * Descriptions: plural, so no colon after the word.",
                                   "** Description: at the start of a line.",
                                   " * Description - dash instead of colon.",
                                   " *Description: no blank after the asterisk."};

// "<word>_<word>_<i>"
std::string function_name(Rng &rng, std::uint64_t i)
{
    std::string n = rng.pick(words);
    n += '_';
    n += rng.pick(words);
    return n + '_' + std::to_string(i);
}

void add_words(Rng &rng, std::string &s, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        if (i)
            s += ' ';
        s += rng.pick(words);
    }
}

// Produces C-like text one line at a time: code, block comments with " * " lines, line
// comments, blank lines, and now and then a near miss of the start marker.
class Filler {
public:
    explicit Filler(Rng &rng, bool near_misses = true) : rng_(rng), near_misses_(near_misses) {}

    void line(std::string &s)
    {
        s.clear();
        if (comment_left_ > 0) {
            --comment_left_;
            indent(s);
            if (comment_left_ == 0) {
                s += " */\n";
            } else if (rng_.chance(4) && near_misses_) { // the same draws either way
                (s += rng_.pick(near_misses)) += '\n';
            } else {
                s += " * ";
                add_words(rng_, s, 3 + rng_.below(9));
                s += rng_.chance(50) ? ".\n" : "\n";
            }
            return;
        }
        const std::uint32_t r = rng_.below(100);
        if (r < 6) {
            indent(s);
            s += "/*\n";
            comment_left_ = 2 + rng_.below(6);
        } else if (r < 16) {
            s += '\n';
        } else if (r < 22) {
            indent(s);
            s += "// ";
            add_words(rng_, s, 2 + rng_.below(8));
            s += '\n';
        } else if (r < 25) {
            indent(s);
            s += "/* ";
            add_words(rng_, s, 1 + rng_.below(4));
            s += " */\n";
        } else if (r < 28 && depth_ == 0) {
            (s += rng_.pick(toplevel)) += '\n';
        } else if (r < 31 && depth_ == 0) {
            // A declaration without a description block in front of it.
            s += rng_.chance(50) ? "public " : "";
            s += rng_.pick(types);
            s += " helper_";
            s += rng_.pick(words);
            s += '(';
            s += rng_.pick(params);
            s += ")\n{\n";
            depth_ = 1;
        } else if (r < 42 && depth_ < 4) {
            indent(s);
            (s += rng_.pick(openers)) += '\n';
            ++depth_;
        } else if (r < 52 && depth_ > 0) {
            --depth_;
            indent(s);
            s += "}\n";
        } else {
            indent(s);
            s += rng_.pick(statements);
            if (rng_.chance(15)) {
                s += " // ";
                add_words(rng_, s, 1 + rng_.below(4));
            }
            s += '\n';
        }
    }

    // Ends any open comment and scope, so that what follows stands at the top level.
    void close_all(std::string &s)
    {
        s.clear();
        if (comment_left_ > 0) {
            indent(s);
            s += " */\n";
        }
        comment_left_ = 0;
        while (depth_ > 0) {
            --depth_;
            indent(s);
            s += "}\n";
        }
    }

private:
    void indent(std::string &s) { s.append(4 * static_cast<std::size_t>(depth_), ' '); }

    Rng &rng_;
    bool near_misses_;
    int comment_left_ = 0;
    int depth_ = 0;
};

// One description block as it stands in the source, and the entry docsift makes of it.
struct Block {
    std::string source;     // "/*\n * Description: ...\n */\npublic ... name(...)\n{\n"
    std::string desc;       // bytes after "* Description:" up to "public"
    std::string decl;       // bytes after "public" up to "{"
    std::uint64_t decl_off; // line feeds in `source` before the declaration line
};

Block make_block(Rng &rng, const std::string &name, const char *type, const char *param)
{
    Block b;
    b.desc.push_back(' ');
    std::string sentence;
    const unsigned lines = 1 + rng.below(4);
    for (unsigned i = 0; i < lines; ++i) {
        sentence = i ? " * " : "";
        add_words(rng, sentence, 4 + rng.below(9));
        sentence[i ? 3 : 0] = static_cast<char>(sentence[i ? 3 : 0] - 'a' + 'A');
        b.desc += sentence + ".\n";
    }
    b.desc += " */\n";
    b.decl = std::string(" ") + type + ' ' + name + '(' + param + ")\n";
    b.source = "/*\n * Description:" + b.desc + "public" + b.decl + "{\n";
    b.decl_off = 1 + lines + 1;
    return b;
}

void put_entry(std::string &pack, std::string_view name, std::string_view entry, std::size_t end)
{
    ((pack += std::to_string(entry.size()) + " " + std::to_string(end) + " ") += name) += '\n';
    pack += entry;
}

// Writes the block and the function body after it; appends its entry to the pack.
void emit_block(Text &src, std::string &pack, Rng &rng, Filler &filler, const std::string &name,
                const char *source_name)
{
    std::string s;
    filler.close_all(s);
    src.put(s);
    const char *type = rng.pick(types);
    const char *param = rng.pick(params);
    const Block b = make_block(rng, name, type, param);
    const std::uint64_t decl_line = src.lines + 1 + b.decl_off;
    src.put(b.source);
    const std::size_t end = src.s.size() - 1; // just past the "{"
    const unsigned body = 1 + rng.below(4);
    for (unsigned i = 0; i < body; ++i) {
        (s = "    ") += rng.pick(statements);
        src.put(s + '\n');
    }
    src.put("}\n\n");
    put_entry(pack, name, docsift_model::entry_text(b.decl, source_name, decl_line, b.desc), end);
}

// Fills `out` with filler lines up to exactly `end` bytes; the last line is padded.
void fill_to(Text &out, Filler &filler, std::uint64_t end)
{
    std::string s;
    while (out.s.size() < end) {
        filler.line(s);
        const std::uint64_t room = end - out.s.size();
        if (s.size() + 100 > room) {
            // Too close to the end for an ordinary line: one line comment of the exact size.
            s.assign(room, 'x');
            s.back() = '\n';
            if (room >= 4)
                s.replace(0, 3, "// ");
        }
        out.put(s);
    }
}

// The pack of `text` by the model: its scanner finds the blocks, its split finds the
// function names, and its entry_text lays out the entries.
std::string pack_of(std::string_view text, const char *source_name, std::size_t *reports = nullptr)
{
    const std::string where = source_name ? std::string(source_name) + ": " : "";
    std::size_t end = 0;
    auto report = [&](std::string &pack, std::int64_t line, const char *what) {
        put_entry(pack, "", where + "line " + std::to_string(line) + ": " + what + "\n", end);
        if (reports)
            ++*reports;
    };
    std::string pack;
    docsift_model::scanner scanner;
    for (char c : text) {
        ++end;
        if (!scanner.feed(c))
            continue;
        const docsift_model::scan_event e = scanner.event();
        if (e.too_long) {
            report(pack, e.line, "description block longer than 1999 bytes, dropped");
            continue;
        }
        const docsift_model::parts p = docsift_model::split(e.text);
        if (p.why == docsift_model::fault::name_too_long)
            report(pack, e.line, "function name longer than 99 bytes, dropped");
        else if (p.why == docsift_model::fault::none)
            put_entry(pack, p.name,
                      docsift_model::entry_text(p.decl, source_name, e.line - 1, p.desc), end);
    }
    return pack;
}

// Writes a corpus and its pack, once the model has found in it the entries laid out.
void write_corpus(const Text &src, const std::string &pack, const std::string &source,
                  const std::string &pack_path, const char *source_name)
{
    if (pack_of(src.s, source_name) != pack) {
        errno = 0;
        die(source + ": the model finds other entries than the ones laid out");
    }
    write_file(source, src.s);
    write_file(pack_path, pack);
}

std::uint64_t number(const char *s)
{
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (end == s || *end || v == 0 || v == ULLONG_MAX)
        die(std::string("not a positive number: ") + s);
    return v;
}

void gen_scan(std::uint64_t mibs, const std::string &source, const std::string &pack_path)
{
    Rng rng{0x5ca9b0d1e5ULL};
    Filler filler(rng);
    Text src;
    std::string pack;
    char name[16];
    for (std::uint64_t i = 0; i < mibs; ++i) {
        // Somewhere in the first 15/16 of this MiB, so the block never spills into the next one.
        fill_to(src, filler, i * mib + rng.below(15 * mib / 16));
        std::snprintf(name, sizeof name, "f%03u", static_cast<unsigned>(i));
        emit_block(src, pack, rng, filler, name, nullptr);
    }
    fill_to(src, filler, mibs * mib);
    write_corpus(src, pack, source, pack_path, nullptr);
    const auto stars = static_cast<std::uint64_t>(std::count(src.s.begin(), src.s.end(), '*'));
    std::printf("scan corpus: %zu bytes, %llu lines, %llu description blocks, one asterisk per "
                "%llu bytes\n",
                src.s.size(), static_cast<unsigned long long>(src.lines),
                static_cast<unsigned long long>(mibs),
                static_cast<unsigned long long>(src.s.size() / stars));
}

void gen_entries(std::uint64_t blocks, std::uint64_t names_n, const std::string &source,
                 const std::string &pack_path, const char *source_name)
{
    Rng rng{0xe17e1e5b10c5ULL};
    std::vector<std::string> names;
    names.reserve(names_n);
    for (std::uint64_t i = 0; i < names_n; ++i)
        names.push_back(function_name(rng, i));
    Filler filler(rng);
    Text src;
    std::string pack;
    // Every name in turn, each round in a fresh shuffled order.
    std::vector<std::uint32_t> order(names_n);
    std::string s;
    for (std::uint64_t done = 0; done < blocks;) {
        for (std::uint32_t i = 0; i < names_n; ++i)
            order[i] = i;
        for (std::uint32_t i = static_cast<std::uint32_t>(names_n); i > 1; --i)
            std::swap(order[i - 1], order[rng.below(i)]);
        for (std::uint64_t k = 0; k < names_n && done < blocks; ++k, ++done) {
            const unsigned lines = rng.below(7);
            for (unsigned j = 0; j < lines; ++j) {
                filler.line(s);
                src.put(s);
            }
            emit_block(src, pack, rng, filler, names[order[k]], source_name);
        }
    }
    write_corpus(src, pack, source, pack_path, source_name);
    std::printf("entry corpus: %zu bytes, %llu lines, %llu description blocks over %llu names\n",
                src.s.size(), static_cast<unsigned long long>(src.lines),
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(names_n));
}

void make_dir(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        die(dir);
}

// Makes a section directory with its README.
void section(const std::string &dir)
{
    make_dir(dir);
    write_file(dir + "/README",
               "Entry files of this section, one per function; this file is not one of them.\n");
}

void gen_small(std::uint64_t files, const std::string &dir)
{
    Rng rng{0x5a11f11e5ULL};
    const char *const sections[] = {"efun", "lfun"};
    std::uint64_t total = 0;
    std::string entries;
    for (int sec = 0; sec < 2; ++sec) {
        const std::string sdir = dir + "/" + sections[sec];
        section(sdir);
        const std::uint64_t count = sec == 0 ? files / 2 : files - files / 2;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string name = function_name(rng, i);
            // Entries in the layout docsift writes, until the file holds about 1 KiB.
            const std::uint64_t target = 640 + rng.below(513);
            std::uint64_t line = 10 + rng.below(200);
            entries.clear();
            while (entries.size() < target) {
                const char *type = rng.pick(types);
                const char *param = rng.pick(params);
                const Block b = make_block(rng, name, type, param);
                entries += docsift_model::entry_text(b.decl, "/std/object.c", line, b.desc);
                line += 20 + rng.below(300);
            }
            write_file(sdir + "/" + name, entries);
            total += entries.size();
        }
    }
    std::printf("small layout: %llu entry files, %llu bytes\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(total));
}

void gen_large(std::uint64_t mibs, const std::string &dir)
{
    Rng rng{0x1a26ef11e5ULL};
    Filler filler(rng);
    const char *const paths[] = {"efun/big_alpha", "efun/big_beta", "lfun/big_gamma",
                                 "lfun/big_delta"};
    section(dir + "/efun");
    section(dir + "/lfun");
    for (const char *p : paths) {
        Text f;
        fill_to(f, filler, mibs * mib);
        write_file(dir + "/" + p, f.s);
    }
    std::printf("large layout: 4 entry files of %llu MiB\n", static_cast<unsigned long long>(mibs));
}

void gen_pack(const std::string &source, const std::string &pack_path, const char *source_name)
{
    std::ifstream in(source, std::ios::binary);
    std::ostringstream text;
    if (!(text << in.rdbuf()))
        die(source);
    std::size_t reports = 0;
    const std::string pack = pack_of(text.str(), source_name, &reports);
    write_file(pack_path, pack);
    std::printf("%s: %zu bytes; its pack: %zu bytes, %zu reports of dropped blocks\n",
                source.c_str(), text.str().size(), pack.size(), reports);
}

// Half the sources in DIR/efun, half in DIR/lfun, 50 to a subdirectory, every tenth a ".h";
// from 0 to twice the mean of described functions each (a pair of sources holds twice the mean),
// of distinct names, and no near miss, so that doccheck finds nothing in the tree.
void gen_tree(std::uint64_t sources, std::uint64_t functions, const std::string &dir)
{
    errno = 0;
    if (sources % 2 || functions % sources)
        die("tree: SOURCES must be even and divide FUNCTIONS");
    Rng rng{0x7ee5ca9b0d1eULL};
    const auto mean = static_cast<std::uint32_t>(functions / sources);
    std::string packs[2], chunk;
    std::uint64_t made = 0, bytes = 0, blocks = 0;
    char rel[64];
    for (std::uint64_t i = 0; i < sources; ++i) {
        const int sec = i < sources / 2 ? 0 : 1;
        const auto sub = static_cast<unsigned long long>(i / 50);
        std::snprintf(rel, sizeof rel, "%s/d%03llu", sec ? "lfun" : "efun", sub);
        if (i == 0 || i == sources / 2)
            make_dir(dir + "/" + (sec ? "lfun" : "efun"));
        if (i % 50 == 0 || i == sources / 2)
            make_dir(dir + "/" + rel);
        std::snprintf(rel, sizeof rel, "%s/d%03llu/s%05llu.%c", sec ? "lfun" : "efun", sub,
                      static_cast<unsigned long long>(i), i % 10 == 9 ? 'h' : 'c');
        blocks = i % 2 ? 2 * mean - blocks : rng.below(2 * mean + 1);
        const std::uint64_t size = 6144 + rng.below(4097);
        Filler filler(rng, false);
        Text src;
        chunk.clear();
        for (std::uint64_t k = 0; k < blocks; ++k) {
            fill_to(src, filler,
                    size * k / blocks + rng.below(static_cast<std::uint32_t>(size / blocks / 2)));
            const std::string name = function_name(rng, made++);
            emit_block(src, chunk, rng, filler, name, rel);
        }
        fill_to(src, filler, size);
        if (pack_of(src.s, rel) != chunk)
            die(std::string(rel) + ": the model finds other entries than the ones laid out");
        write_file(dir + "/" + rel, src.s);
        put_entry(packs[sec], rel, "", 0);
        packs[sec] += chunk;
        bytes += src.s.size();
    }
    write_file(dir + "/efun.pack", packs[0]);
    write_file(dir + "/lfun.pack", packs[1]);
    std::printf(
        "source tree: %llu sources, %llu bytes, %llu described functions of distinct names\n",
        static_cast<unsigned long long>(sources), static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(made));
}

} // namespace

int main(int argc, char **argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "scan" && argc == 5)
        gen_scan(number(argv[2]), argv[3], argv[4]);
    else if (mode == "entries" && argc == 7)
        gen_entries(number(argv[2]), number(argv[3]), argv[4], argv[5], argv[6]);
    else if (mode == "small" && argc == 4)
        gen_small(number(argv[2]), argv[3]);
    else if (mode == "large" && argc == 4)
        gen_large(number(argv[2]), argv[3]);
    else if (mode == "tree" && argc == 5)
        gen_tree(number(argv[2]), number(argv[3]), argv[4]);
    else if (mode == "pack" && (argc == 4 || argc == 5))
        gen_pack(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    else
        die("usage: bench_gen scan|entries|small|large|pack|tree ARG... (see the top of "
            "bench/gen.cc)");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
