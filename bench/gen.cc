// bench_gen: writes the benchmark corpora, byte for byte the same on every machine and
// with every compiler and standard library: one fixed-seed splitmix64 stream, integer
// arithmetic only, no std::random distributions, no unordered containers.
//
//   bench_gen scan    MIB SOURCE MANIFEST
//       MIB MiB of C-like text holding exactly one description block per MiB (f000, f001, ...).
//   bench_gen entries BLOCKS NAMES SOURCE MANIFEST SOURCE_NAME
//       BLOCKS description blocks spread evenly over NAMES function names, a little C-like
//       text between them.
//   bench_gen small   FILES DIR
//       FILES entry files of about 1 KiB, half in DIR/efun, half in DIR/lfun.
//   bench_gen large   MIB DIR
//       two files of MIB MiB in DIR/efun, two in DIR/lfun.
//
// A MANIFEST lists, in input order, every entry that docsift appends for SOURCE: a line
// "<size> <name>\n" followed by exactly <size> bytes, the entry itself. floor_append replays it,
// and bench/run compares docsift's entries with it. What the manifest cannot show, a block that
// names no function, is ruled out here: the model of docsift's scanner must find in SOURCE
// exactly the blocks that were written.
//
// Each mode ends by printing one summary line on standard output.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "docsift_model.h"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench_gen: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void die_plain(const std::string &what)
{
    std::fprintf(stderr, "bench_gen: %s\n", what.c_str());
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

// Output file with a running byte and line count.
class Out {
public:
    explicit Out(const std::string &path, std::size_t buffer_size = 1 << 20) : path_(path)
    {
        f_ = std::fopen(path.c_str(), "wb");
        if (!f_)
            die(path);
        if (buffer_size) {
            buffer_.resize(buffer_size);
            std::setvbuf(f_, buffer_.data(), _IOFBF, buffer_.size());
        }
    }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() { close(); }

    void put(std::string_view s)
    {
        if (s.empty())
            return;
        if (std::fwrite(s.data(), 1, s.size(), f_) != s.size())
            die(path_);
        bytes_ += s.size();
        for (char c : s)
            lines_ += (c == '\n');
    }
    void close()
    {
        if (f_ && std::fclose(f_) != 0)
            die(path_);
        f_ = nullptr;
    }
    std::uint64_t bytes() const { return bytes_; }
    // 1-based number of the line the next byte lands on.
    std::uint64_t line() const { return lines_ + 1; }

private:
    std::string path_;
    std::FILE *f_ = nullptr;
    std::vector<char> buffer_;
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
};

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
    "key",       "message",     "tell",    "write",    "read",   "log",     "error",
};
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
const char *const statements[] = {
    "x = y + 1;",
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
    "k = (k << 3) ^ k;",
};
const char *const openers[] = {
    "if (a < b) {",
    "for (i = 0; i < n; i++) {",
    "while (ob = next(ob)) {",
    "switch (mode) {",
    "if (!str || str == \"\") {",
    "foreach (mixed item in arr) {",
    "do {",
};
const char *const toplevel[] = {
    "#include <std.h>",      "#include \"room.h\"",
    "#define MAX_ITEMS 100", "inherit \"/std/object\";",
    "static int counter;",   "private mapping cache = ([ ]);",
    "int *offsets;",         "string *names;",
    "#pragma strict_types",  "nosave object owner;",
};
// Lines that look like a start marker but are not one for the naive matcher.
const char *const near_misses[] = {
    " * Description of the hooks below.",
    " ** Description: not a marker, two asterisks.",
    " * * Description: a nested bullet.",
    " * Description (see above).",
    " * Descriptions: plural, so no colon after the word.",
    "** Description: at the start of a line.",
    " * Description - dash instead of colon.",
    " *Description: no blank after the asterisk.",
};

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
    explicit Filler(Rng &rng) : rng_(rng) {}

    void line(std::string &s)
    {
        s.clear();
        if (comment_left_ > 0) {
            --comment_left_;
            indent(s);
            if (comment_left_ == 0) {
                s += " */\n";
            } else if (rng_.chance(4)) {
                s += rng_.pick(near_misses);
                s += '\n';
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
            s += rng_.pick(toplevel);
            s += '\n';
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
            s += rng_.pick(openers);
            s += '\n';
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
        if (i)
            b.desc += " * ";
        sentence.clear();
        add_words(rng, sentence, 4 + rng.below(9));
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
        b.desc += sentence;
        b.desc += ".\n";
    }
    b.desc += " */\n";
    b.decl.push_back(' ');
    b.decl += type;
    b.decl += ' ';
    b.decl += name;
    b.decl += '(';
    b.decl += param;
    b.decl += ")\n";
    b.source = "/*\n * Description:" + b.desc + "public" + b.decl + "{\n";
    b.decl_off = 1 + lines + 1;
    return b;
}

void put_entry(Out &manifest, const std::string &name, const std::string &entry)
{
    manifest.put(std::to_string(entry.size()) + " " + name + "\n");
    manifest.put(entry);
}

// Writes the block and the function body after it; appends its entry to the manifest.
void emit_block(Out &src, Out &manifest, Rng &rng, Filler &filler, const std::string &name,
                const char *source_name)
{
    std::string s;
    filler.close_all(s);
    src.put(s);
    const char *type = rng.pick(types);
    const char *param = rng.pick(params);
    const Block b = make_block(rng, name, type, param);
    const std::uint64_t decl_line = src.line() + b.decl_off;
    src.put(b.source);
    const unsigned body = 1 + rng.below(4);
    for (unsigned i = 0; i < body; ++i) {
        s = "    ";
        s += rng.pick(statements);
        s += '\n';
        src.put(s);
    }
    src.put("}\n\n");
    put_entry(manifest, name, docsift_model::entry_text(b.decl, source_name, decl_line, b.desc));
}

// Fills `out` with filler lines up to exactly `end` bytes; the last line is padded.
void fill_to(Out &out, Filler &filler, std::uint64_t end)
{
    std::string s;
    while (out.bytes() < end) {
        filler.line(s);
        const std::uint64_t room = end - out.bytes();
        if (s.size() + 100 > room) {
            // Too close to the end for an ordinary line: one line comment of the exact size.
            s.assign(room, 'x');
            s.back() = '\n';
            if (room >= 4) {
                s[0] = '/';
                s[1] = '/';
                s[2] = ' ';
            }
        }
        out.put(s);
    }
}

// What a corpus written to disk holds, read back.
struct Survey {
    std::uint64_t blocks = 0; // blocks the model of docsift's scanner hands over
    std::uint64_t asterisks = 0;
};

Survey survey(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        die(path);
    std::vector<char> buf(1 << 20);
    docsift_model::scanner scanner;
    Survey s;
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            s.asterisks += (buf[i] == '*');
            s.blocks += scanner.feed(buf[i]);
        }
    }
    if (std::ferror(f))
        die(path);
    std::fclose(f);
    return s;
}

void check_blocks(const Survey &s, std::uint64_t want)
{
    if (s.blocks != want)
        die_plain("corpus holds " + std::to_string(s.blocks) + " description blocks, meant " +
                  std::to_string(want));
}

std::uint64_t number(const char *s)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || end == s || *end || v == 0)
        die_plain(std::string("not a positive number: ") + s);
    return v;
}

void gen_scan(std::uint64_t mibs, const std::string &source, const std::string &manifest_path)
{
    Rng rng{0x5ca9b0d1e5ULL};
    Filler filler(rng);
    Out src(source);
    Out manifest(manifest_path);
    char name[16];
    for (std::uint64_t i = 0; i < mibs; ++i) {
        // Somewhere in the first 15/16 of this MiB, so the block never spills into the next one.
        fill_to(src, filler, i * mib + rng.below(15 * mib / 16));
        std::snprintf(name, sizeof name, "f%03u", static_cast<unsigned>(i));
        emit_block(src, manifest, rng, filler, name, nullptr);
    }
    fill_to(src, filler, mibs * mib);
    const std::uint64_t lines = src.line() - 1;
    src.close();
    const Survey found = survey(source);
    check_blocks(found, mibs);
    const std::uint64_t stars = found.asterisks;
    std::printf("scan corpus: %llu bytes, %llu lines, %llu description blocks, one asterisk per "
                "%llu bytes\n",
                static_cast<unsigned long long>(src.bytes()),
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(mibs),
                static_cast<unsigned long long>(src.bytes() / stars));
}

void gen_entries(std::uint64_t blocks, std::uint64_t names_n, const std::string &source,
                 const std::string &manifest_path, const char *source_name)
{
    Rng rng{0xe17e1e5b10c5ULL};
    std::vector<std::string> names;
    names.reserve(names_n);
    for (std::uint64_t i = 0; i < names_n; ++i) {
        std::string n = rng.pick(words);
        n += '_';
        n += rng.pick(words);
        n += '_';
        n += std::to_string(i);
        names.push_back(std::move(n));
    }
    Filler filler(rng);
    Out src(source);
    Out manifest(manifest_path);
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
            emit_block(src, manifest, rng, filler, names[order[k]], source_name);
        }
    }
    const std::uint64_t lines = src.line() - 1;
    src.close();
    manifest.close();
    check_blocks(survey(source), blocks);
    std::printf("entry corpus: %llu bytes, %llu lines, %llu description blocks over %llu names\n",
                static_cast<unsigned long long>(src.bytes()),
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(names_n));
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        die(path);
}

void write_readme(const std::string &dir)
{
    Out readme(dir + "/README", 0);
    readme.put("Entry files of this section, one per function; this file is not one of them.\n");
}

void gen_small(std::uint64_t files, const std::string &dir)
{
    Rng rng{0x5a11f11e5ULL};
    const char *const sections[] = {"efun", "lfun"};
    std::uint64_t total = 0;
    std::string name, entry;
    for (int sec = 0; sec < 2; ++sec) {
        const std::string sdir = dir + "/" + sections[sec];
        make_dir(sdir);
        write_readme(sdir);
        const std::uint64_t count = sec == 0 ? files / 2 : files - files / 2;
        for (std::uint64_t i = 0; i < count; ++i) {
            name = rng.pick(words);
            name += '_';
            name += rng.pick(words);
            name += '_';
            name += std::to_string(i);
            Out f(sdir + "/" + name, 0);
            // Entries in the layout docsift writes, until the file holds about 1 KiB.
            const std::uint64_t target = 640 + rng.below(513);
            std::uint64_t line = 10 + rng.below(200);
            while (f.bytes() < target) {
                const char *type = rng.pick(types);
                const char *param = rng.pick(params);
                const Block b = make_block(rng, name, type, param);
                f.put(docsift_model::entry_text(b.decl, "/std/object.c", line, b.desc));
                line += 20 + rng.below(300);
            }
            total += f.bytes();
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
    make_dir(dir + "/efun");
    make_dir(dir + "/lfun");
    write_readme(dir + "/efun");
    write_readme(dir + "/lfun");
    for (const char *p : paths) {
        Out f(dir + "/" + p);
        fill_to(f, filler, mibs * mib);
    }
    std::printf("large layout: 4 entry files of %llu MiB\n", static_cast<unsigned long long>(mibs));
}

[[noreturn]] void usage()
{
    std::fputs("usage: bench_gen scan MIB SOURCE MANIFEST\n"
               "       bench_gen entries BLOCKS NAMES SOURCE MANIFEST SOURCE_NAME\n"
               "       bench_gen small FILES DIR\n"
               "       bench_gen large MIB DIR\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const std::string_view mode = argv[1];
    if (mode == "scan" && argc == 5)
        gen_scan(number(argv[2]), argv[3], argv[4]);
    else if (mode == "entries" && argc == 7)
        gen_entries(number(argv[2]), number(argv[3]), argv[4], argv[5], argv[6]);
    else if (mode == "small" && argc == 4)
        gen_small(number(argv[2]), argv[3]);
    else if (mode == "large" && argc == 4)
        gen_large(number(argv[2]), argv[3]);
    else
        usage();
    return std::fflush(stdout) == 0 ? 0 : 1;
}
