// libFuzzer target for docsift: drives the real scanner and entry writer over
// arbitrary bytes and checks every input against a plain model of both (the
// matcher and the entry text of docsift_model.h, the name rule below).
//
// Input layout:
//   byte 0        options
//                   bits 0-1  source name: 0 none, 1 empty, 2 up to 63 bytes,
//                             3 up to 255 bytes (the length is the next byte;
//                             the name is that many bytes of the input, cut
//                             at a NUL, since a command-line argument holds none)
//                   bits 2-4  read block size, from read_sizes
//                   bits 5-6  search: 0 scalar; on x86-64 1 SSE2 and 2 AVX2
//                             (SSE2 where the processor lacks it), on arm64
//                             1 and 2 NEON; 3, and 1 and 2 where neither is
//                             built, the one chosen at start-up
//                   bit 7     vary the read block size: block i takes the
//                             size i places on in read_sizes
//   bytes 1...    [source name length and bytes], then the source text
//
// Each read block is handed to scan_feed in its own heap copy of exactly its
// size, so AddressSanitizer reports any read past it. Every input is then
// scanned a second time the way docsift scans a large file: through mapped
// windows of one or two pages of a memory file that holds the source text
// behind a lead of other text, read from the offset where the lead ends. The
// lead's length puts the first window edge at an offset of the text that the
// input's length and options choose, and a further edge falls every window. Entries are written by
// make_desc into a private temporary directory, which is the working
// directory only while an input runs; after each input every file there is
// read, compared byte for byte with the entries the model expects, and
// removed.
//
// Checked on every input:
//   - the scan hands over the same blocks (their bytes up to the first NUL),
//     at the same line_count, with the same too-long events, as a scanner
//     that takes the matching rule byte by byte; line_count at the end is one
//     more than the number of line feeds; so does the scan of mapped windows,
//     which leaves the file's offset at its end;
//   - make_desc ends the description text in place (a NUL over the "p" of
//     the first "public") and changes nothing else in the block;
//   - the entry files are exactly those the model names, each holding exactly
//     the expected entries in input order, mode 0666 less the umask;
//   - every file name holds no blank, line feed, "(", "/" or NUL and is under
//     100 bytes;
//   - an entry is counted lost exactly when one is: a name of 100 bytes or more,
//     or a name that cannot be opened for appending ("." and "..", which name
//     directories);
//   - doccheck's check, fed the same read blocks: the blocks that it reports
//     with one of the six kinds that mean "no entry" are exactly, with the
//     same line and in order, the blocks for which the model writes none (too
//     long, a fault of the model's split, or a name "." or ".." that docsift's
//     open of the entry file refuses), each with the kind of that fault. Its
//     near-miss lines are those that a plain search over the plain scanner's
//     states gives, its start markers inside blocks are those that a plain
//     matcher over the blocks handed over finds, its unterminated block is
//     the model's block still open at the end, its findings come in line
//     order, and they are the same when the whole input is fed at once.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "doccheck.h"
#include "entry.h"
#include "scan.h"
#include "docsift_model.h"

namespace {

// 1 << 17 is what scan_input reads at a time; long stretches in one read
// block reach the vector loops that fold per-lane line feed sums.
constexpr std::size_t read_sizes[] = {1, 2, 13, 14, 15, 64, 4096, 1 << 17};
constexpr std::size_t n_read_sizes = sizeof read_sizes / sizeof read_sizes[0];

int home_fd = -1;      // the directory the fuzzer was started in
int work_fd = -1;      // the private directory the entries go to
std::string work_path; // its path, for the clean-up at exit
mode_t file_mode = 0;  // 0666 less the umask

[[noreturn]] void fail(const char *what)
{
    // Crash artifacts are written by absolute path, wherever this leaves us.
    if (home_fd >= 0 && fchdir(home_fd) != 0)
        std::perror("docsift_fuzz: back to the start directory");
    std::fprintf(stderr, "docsift_fuzz: check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

using docsift_model::scan_event;

// ---- what the entry writer must do ----------------------------------------

struct expectation {
    std::map<std::string, std::string> files; // name -> expected contents
    bool lost = false;                        // an entry is reported lost
};

// What make_desc must do with one block handed over at line `line`.
void model_entry(const std::string &block, std::int64_t line, const std::string *source,
                 expectation &ex)
{
    const docsift_model::parts p = docsift_model::split(block);
    if (p.why == docsift_model::fault::name_too_long ||
        (p.why == docsift_model::fault::none && (p.name == "." || p.name == ".."))) {
        ex.lost = true;
        return;
    }
    if (p.why != docsift_model::fault::none)
        return;
    ex.files[p.name] += docsift_model::entry_text(
        p.decl, source != nullptr ? source->c_str() : nullptr, line - 1, p.desc);
}

// ---- the real scan ---------------------------------------------------------

std::vector<scan_event> seen;

void on_block(scan_state *s, char *block)
{
    check(block == s->buf, "block not handed over in buf");
    std::size_t len = std::strlen(block);
    std::string before(block, len);
    seen.push_back(scan_event{false, before, s->line_count});

    make_desc(s, block);

    // The description text is ended in place; nothing else changes.
    std::string after_expected = before;
    std::size_t pub = before.find("public");
    if (pub != std::string::npos)
        after_expected[pub] = '\0';
    check(std::memcmp(block, after_expected.data(), len) == 0 && block[len] == '\0',
          "make_desc changed the block beyond its first \"public\"");
}

void on_too_long(scan_state *s)
{
    seen.push_back(scan_event{true, {}, s->line_count}); // recorded, neither reported nor counted
}

// ---- the mapped path -------------------------------------------------------

int memory_fd = -1; // the memory file for the mapped scans
const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
std::vector<scan_event> mapped_seen;

void on_mapped_block(scan_state *s, char *block)
{
    mapped_seen.push_back(scan_event{false, block, s->line_count});
}

void on_mapped_too_long(scan_state *s)
{
    mapped_seen.push_back(scan_event{true, {}, s->line_count});
}

// Scans `in` through windows of `pages` pages, the first edge at offset
// `edge` of `in`, and checks it against the model's events.
void check_mapped(std::string_view in, std::size_t edge, std::size_t pages,
                  const std::vector<scan_event> &want, std::int64_t lines)
{
    // A lead that the scan must not see: blocks, line feeds, and a partial
    // marker at its end.
    const std::size_t lead = (page - edge % page) % page;
    std::string bytes;
    while (bytes.size() < lead)
        bytes += "* Description: lead public int lead(void)\n{\n";
    bytes.resize(lead);
    if (lead >= 5)
        bytes.replace(lead - 5, 5, "* Des");
    bytes += in;
    check(ftruncate(memory_fd, 0) == 0, "cannot empty the memory file");
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t put =
            pwrite(memory_fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        check(put > 0, "cannot write the memory file");
        at += static_cast<std::size_t>(put);
    }
    check(lseek(memory_fd, static_cast<off_t>(lead), SEEK_SET) == static_cast<off_t>(lead),
          "cannot seek in the memory file");

    mapped_seen.clear();
    scan_state s;
    scan_begin(&s, {on_mapped_block, on_mapped_too_long});
    input_plan plan;
    plan.window = pages * page;
    plan.map_min = 0;
    check(scan_input(&s, memory_fd, plan) == 0, "the mapped scan failed");
    check(s.line_count == lines, "mapped: line_count at the end differs from 1 + line feeds");
    check(mapped_seen == want, "mapped: the blocks handed over differ from the plain scan");
    check(lseek(memory_fd, 0, SEEK_CUR) == static_cast<off_t>(bytes.size()),
          "mapped: the offset is not at the end of the file");
}

bool valid_name(std::string_view name)
{
    return !name.empty() && name.size() < 100 &&
           name.find_first_of(std::string_view(" \n(/\0", 5)) == std::string_view::npos;
}

std::string read_file(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    check(fd >= 0, "entry file cannot be opened for reading");
    struct stat st;
    check(fstat(fd, &st) == 0, "fstat of entry file failed");
    check(S_ISREG(st.st_mode), "entry file is not a regular file");
    check((st.st_mode & 07777) == file_mode, "entry file mode is not 0666 less the umask");
    std::string out;
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        check(got >= 0, "reading an entry file failed");
        if (got == 0)
            break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return out;
}

// Names of the files in the working directory.
std::vector<std::string> list_dir()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    check(!ec, "cannot read the entry directory");
    return names;
}

// ---- doccheck -----------------------------------------------------------------

struct found {
    std::int64_t line;
    kind what;
    bool operator==(const found &) const = default;
};
std::vector<found> findings;

void on_finding(void *, const finding &f)
{
    findings.push_back({f.line, f.what});
}

// doccheck's findings on `in`, fed in read blocks of piece_size(i) bytes, each
// in a heap copy of exactly its size, of the kinds in `shown`; *counted, when
// not null, gets the public functions.
template <class F>
std::vector<found> check_pieces(std::string_view in, F piece_size, kind_mask shown = default_kinds,
                                coverage *counted = nullptr)
{
    findings.clear();
    check_state c;
    check_begin(&c, on_finding, nullptr, shown, true, counted != nullptr);
    std::size_t i = 0;
    for (std::size_t at = 0; at < in.size(); ++i) {
        const std::size_t n = std::min(piece_size(i), in.size() - at);
        std::unique_ptr<char[]> piece(new char[n]);
        std::memcpy(piece.get(), in.data() + at, n);
        check_feed(&c, piece.get(), n);
        at += n;
    }
    check_end(&c);
    if (counted != nullptr)
        *counted = c.count;
    return findings;
}

// The kind doccheck must give a block for which the model writes no entry;
// none for a block that gets one.
std::optional<kind> lost_entry_kind(const scan_event &e)
{
    if (e.too_long)
        return kind::block_too_long;
    const docsift_model::parts p = docsift_model::split(e.text);
    switch (p.why) {
    case docsift_model::fault::none:
        if (p.name == "." || p.name == "..")
            return kind::dot_name;
        break;
    case docsift_model::fault::no_public: {
        // After the comment, the declaration begins with the word "static".
        const std::size_t close = e.text.find("*/");
        if (close != std::string::npos) {
            std::size_t i = close + 2;
            while (i < e.text.size() &&
                   (e.text[i] == ' ' || (e.text[i] >= '\t' && e.text[i] <= '\r')))
                ++i;
            const std::string rest = e.text.substr(i, 7);
            if (rest.rfind("static", 0) == 0 &&
                (rest.size() == 6 ||
                 !(std::isalnum(static_cast<unsigned char>(rest[6])) != 0 || rest[6] == '_') ||
                 static_cast<unsigned char>(rest[6]) >= 128))
                return kind::static_function;
        }
        return kind_of(block_fault::no_public);
    }
    case docsift_model::fault::no_name:
        return kind_of(block_fault::no_name);
    case docsift_model::fault::slash_in_name:
        return kind_of(block_fault::slash_in_name);
    case docsift_model::fault::name_too_long:
        return kind_of(block_fault::name_too_long);
    }
    return std::nullopt;
}

// Whether a and b are equal or one edit apart: a letter missing, added or
// changed, or two neighbours swapped (the optimal string alignment distance).
bool one_edit_or_none(const std::string &a, const std::string &b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                d[i][j] = i + j;
                continue;
            }
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()] <= 1;
}

// The lines of the near-misses in `in`: a '*' or "//" at which the plain
// scanner is not in a block, then any spaces and tabs, a word of letters
// one edit or none from "description" in any case, any spaces and tabs and
// a ':', on a line where the scanner completes no start marker; once a line.
// *unterminated gets the line of the last start marker when the input ends
// inside a block, else 0.
std::vector<std::int64_t> model_near_misses(std::string_view in, std::int64_t *unterminated)
{
    docsift_model::scanner m;
    std::vector<bool> seeking(in.size());
    std::vector<std::int64_t> line_of(in.size());
    std::set<std::int64_t> marker_lines;
    std::int64_t last_marker = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        seeking[i] = !m.collecting();
        line_of[i] = m.line();
        m.feed(in[i]);
        if (seeking[i] && m.collecting()) {
            marker_lines.insert(line_of[i]);
            last_marker = line_of[i];
        }
    }
    *unterminated = m.collecting() ? last_marker : 0;

    std::vector<std::int64_t> lines;
    for (std::size_t star = 0; star < in.size(); ++star) {
        const bool lead_in =
            in[star] == '*' || (in[star] == '/' && star > 0 && in[star - 1] == '/');
        if (!lead_in || !seeking[star] || marker_lines.count(line_of[star]) != 0)
            continue;
        std::size_t i = star + 1;
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t'))
            ++i;
        std::string letters;
        while (i < in.size() && std::isalpha(static_cast<unsigned char>(in[i])) != 0 &&
               static_cast<unsigned char>(in[i]) < 128)
            letters += static_cast<char>(std::tolower(static_cast<unsigned char>(in[i++])));
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t'))
            ++i;
        if (i < in.size() && in[i] == ':' && one_edit_or_none(letters, "description") &&
            (lines.empty() || lines.back() != line_of[star]))
            lines.push_back(line_of[star]);
    }
    return lines;
}

// The lines of the start markers inside the blocks of `in` that are handed
// over (not too long): where a matcher that starts afresh after each start
// marker, and takes the matching rule byte by byte, completes one while the
// plain scanner collects; once a line.
std::vector<std::int64_t> model_inner_markers(std::string_view in)
{
    docsift_model::scanner m;
    std::vector<std::int64_t> lines, block_lines;
    std::size_t match = 0, size = 0;
    for (const char c : in) {
        const bool was_collecting = m.collecting();
        const std::int64_t line = m.line() + (c == '\n');
        const bool ended = m.feed(c);
        if (!was_collecting)
            continue;
        if (ended) {
            if (size <= docsift_model::capacity)
                lines.insert(lines.end(), block_lines.begin(), block_lines.end());
            block_lines.clear();
            match = size = 0;
            continue;
        }
        ++size;
        if (c != docsift_model::start_marker[match]) {
            match = 0;
        } else if (++match == docsift_model::start_marker.size()) {
            match = 0;
            if (block_lines.empty() || block_lines.back() != line)
                block_lines.push_back(line);
        }
    }
    return lines;
}

// doccheck against docsift's rule on `in`, fed as docsift was.
void check_doccheck(std::string_view in, const std::vector<scan_event> &want,
                    std::size_t size_index, bool vary)
{
    const auto cut = [&](std::size_t i) {
        return read_sizes[vary ? (size_index + i) % n_read_sizes : size_index];
    };
    const auto whole = [&](std::size_t) { return in.size(); };
    const std::vector<found> got = check_pieces(in, cut);
    check(check_pieces(in, whole) == got, "doccheck: the findings depend on how the input is cut");

    // With undocumented and the count of public functions too: the same at
    // both cuts, and the other kinds as without them.
    coverage cut_count{}, whole_count{};
    std::vector<found> all = check_pieces(in, cut, every_kind, &cut_count);
    check(check_pieces(in, whole, every_kind, &whole_count) == all &&
              cut_count.functions == whole_count.functions &&
              cut_count.described == whole_count.described,
          "doccheck: undocumented or the count of public functions depends on how the input is "
          "cut");
    check(whole_count.described <= whole_count.functions,
          "doccheck: more public functions described than defined");
    std::erase_if(all, [](const found &f) { return f.what == kind::undocumented; });
    check(all == got, "doccheck: the other findings change with undocumented shown");

    std::vector<found> lost, want_lost;
    std::vector<std::int64_t> near, open, inner;
    for (std::size_t k = 0; k < got.size(); ++k) {
        check(k == 0 || got[k - 1].line <= got[k].line, "doccheck: findings out of line order");
        if (means_no_entry(got[k].what))
            lost.push_back(got[k]);
        else if (got[k].what == kind::near_miss)
            near.push_back(got[k].line);
        else if (got[k].what == kind::unterminated)
            open.push_back(got[k].line);
        else if (got[k].what == kind::marker_in_block)
            inner.push_back(got[k].line);
    }
    for (const scan_event &e : want)
        if (const std::optional<kind> k = lost_entry_kind(e))
            want_lost.push_back({e.line, *k});
    check(lost == want_lost,
          "doccheck: the blocks it says get no entry differ from those the model writes none for");
    std::int64_t want_open = 0;
    check(near == model_near_misses(in, &want_open),
          "doccheck: the near-miss lines differ from the plain search's");
    check(open ==
              (want_open != 0 ? std::vector<std::int64_t>{want_open} : std::vector<std::int64_t>{}),
          "doccheck: the unterminated block differs from the model's open one");
    check(inner == model_inner_markers(in),
          "doccheck: the start markers inside blocks differ from the plain matcher's");
}

void remove_work_dir()
{
    if (work_fd < 0 || fchdir(work_fd) != 0)
        return;
    for (const std::string &n : list_dir())
        unlink(n.c_str());
    if (fchdir(home_fd) == 0)
        rmdir(work_path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/docsift_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror(tmpl.c_str());
        std::exit(1);
    }
    work_path = tmpl;
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    work_fd = open(work_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0 || work_fd < 0) {
        std::perror("docsift_fuzz: opening the start or entry directory");
        std::exit(1);
    }
    std::atexit(remove_work_dir);
    memory_fd = memfd_create("docsift_fuzz", MFD_CLOEXEC);
    if (memory_fd < 0) {
        std::perror("docsift_fuzz: memfd_create");
        std::exit(1);
    }
    mode_t mask = umask(0);
    umask(mask);
    file_mode = 0666 & ~mask;

    // A crash inside an input happens with the entry directory as the working
    // directory; unless told otherwise, write crash files where we started.
    bool have_prefix = false;
    for (int i = 1; i < *argc; ++i)
        have_prefix |= std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0;
    if (!have_prefix) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            static std::string prefix = std::string("-artifact_prefix=") + cwd + "/";
            static std::vector<char *> args;
            args.assign(*argv, *argv + *argc);
            args.push_back(prefix.data());
            args.push_back(nullptr);
            *argc += 1;
            *argv = args.data();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned opt = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string source;
    bool have_source = (opt & 3) != 0;
    if ((opt & 3) >= 2 && !rest.empty()) {
        std::size_t len = static_cast<unsigned char>(rest[0]) % ((opt & 3) == 2 ? 64 : 256);
        rest.remove_prefix(1);
        len = std::min(len, rest.size());
        source = std::string(rest.substr(0, len));
        source.resize(std::strlen(source.c_str())); // an argument holds no NUL
        rest.remove_prefix(len);
    }
    const std::size_t size_index = (opt >> 2) & 7;
    const bool vary = (opt & 0x80) != 0;
    scan_state s;
    scan_begin(&s, {on_block, on_too_long}, have_source ? source.c_str() : nullptr);
    switch ((opt >> 5) & 3) {
    case 0:
        s.find = find_scalar;
        break;
#if defined(__x86_64__)
    case 1:
        s.find = find_sse2;
        break;
    case 2:
        s.find = cpu_runs_avx2() != 0 ? find_avx2 : find_sse2;
        break;
#endif
#if defined(DOCSIFT_NEON)
    case 1:
    case 2:
        s.find = find_neon;
        break;
#endif
    default:
        break; // the one scan_begin chose
    }

    check(fchdir(work_fd) == 0, "cannot enter the entry directory");
    seen.clear();
    std::size_t i = 0;
    for (std::size_t at = 0; at < rest.size(); ++i) {
        std::size_t n = read_sizes[vary ? (size_index + i) % n_read_sizes : size_index];
        n = std::min(n, rest.size() - at);
        std::unique_ptr<char[]> piece(new char[n]);
        std::memcpy(piece.get(), rest.data() + at, n);
        scan_feed(&s, piece.get(), n);
        at += n;
    }

    std::int64_t lines = 0;
    std::vector<scan_event> want = docsift_model::scan(rest, &lines);
    check(s.line_count == lines, "line_count at the end differs from 1 + line feeds");
    check(seen.size() == want.size(), "number of blocks handed over differs from the plain scan");
    for (std::size_t k = 0; k < want.size(); ++k) {
        check(seen[k].too_long == want[k].too_long, "too-long event differs from the plain scan");
        check(seen[k].line == want[k].line, "line_count at a block differs from the plain scan");
        check(seen[k].text == want[k].text, "block bytes differ from the plain scan");
    }

    expectation ex;
    for (const scan_event &e : want)
        if (!e.too_long)
            model_entry(e.text, e.line, have_source ? &source : nullptr, ex);
    check((s.lost != 0) == ex.lost, "an entry was reported lost, or not, unlike the expected");

    std::vector<std::string> names = list_dir();
    for (const std::string &n : names) {
        check(valid_name(n),
              "entry file name holds a blank, line feed, \"(\", \"/\" or is too long");
        auto it = ex.files.find(n);
        check(it != ex.files.end(), "an entry file was written that no block names");
        check(read_file(n.c_str()) == it->second,
              "entry file contents differ from the expected entries");
    }
    check(names.size() == ex.files.size(), "an expected entry file is missing");
    for (const std::string &n : names)
        check(unlink(n.c_str()) == 0, "cannot remove an entry file");

    check(fchdir(home_fd) == 0, "cannot go back to the start directory");

    const std::size_t h = opt * 0x9e3779b1u + size;
    const std::size_t edge = rest.empty() ? 0 : 1 + h % rest.size();
    check_mapped(rest, edge, 1 + ((h >> 8) & 1), want, lines);
    check_doccheck(rest, want, size_index, vary);
    return 0;
}
