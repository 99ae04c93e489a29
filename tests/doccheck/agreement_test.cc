// Random sources made of the pieces that descriptions go wrong with: the
// blocks that the check says get no entry are exactly, at the same lines and
// in order, those for which a plain model of docsift writes none, with
// static-function among the kinds; and the check of a regular file, which
// runs its lexer only once a start marker is met, gives the same findings as
// the check fed the bytes with the lexer from the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "docsift_model.h"
#include "doccheck.h"

namespace {

using findings = std::vector<std::pair<std::int64_t, kind>>;

void record(void *to, const finding &f)
{
    static_cast<findings *>(to)->emplace_back(f.line, f.what);
}

// Whether the text after the block's first "*/" begins with the word static.
bool model_static(const std::string &text)
{
    const std::size_t close = text.find("*/");
    if (close == std::string::npos)
        return false;
    std::size_t i = close + 2;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (text.compare(i, 6, "static") != 0)
        return false;
    const unsigned char after = i + 6 < text.size() ? text[i + 6] : ' ';
    return !(after < 128 && (std::isalnum(after) != 0 || after == '_'));
}

// The no-entry findings that the model gives for `in`.
findings model_lost(const std::string &in)
{
    std::int64_t lines = 0;
    findings want;
    for (const auto &e : docsift_model::scan(in, &lines)) {
        if (e.too_long) {
            want.emplace_back(e.line, kind::block_too_long);
            continue;
        }
        const docsift_model::parts p = docsift_model::split(e.text);
        using docsift_model::fault;
        if (p.why == fault::no_public)
            want.emplace_back(e.line, model_static(e.text) ? kind::static_function
                                                           : kind_of(block_fault::no_public));
        else if (p.why == fault::no_name)
            want.emplace_back(e.line, kind_of(block_fault::no_name));
        else if (p.why == fault::slash_in_name)
            want.emplace_back(e.line, kind_of(block_fault::slash_in_name));
        else if (p.why == fault::name_too_long)
            want.emplace_back(e.line, kind_of(block_fault::name_too_long));
        else if (p.name == "." || p.name == "..")
            want.emplace_back(e.line, kind::dot_name);
    }
    return want;
}

std::string random_source(std::mt19937 &r)
{
    static const char *const pieces[] = {
        "/*\n",
        " * Description: ",
        " * Descripton: ",
        "*/\n",
        " */\n",
        "public ",
        "static ",
        "int f(int a)",
        "int .(void)",
        "{\n",
        "}\n",
        ";\n",
        "#if 0\n",
        "#endif\n",
        "#else\n",
        "\"",
        "'\"'",
        "//",
        "\r\n",
        "\xe9",
        "republic ",
        "x",
        "\n",
        " ",
        "int/**/g(",
        "{-1, 0, 1}",
        "Adds.",
        "\tstatic\n",
        "statics ",
        "(",
    };
    std::string s;
    const std::size_t n = r() % 60;
    for (std::size_t i = 0; i < n; ++i)
        s += pieces[r() % (sizeof pieces / sizeof pieces[0])];
    if (r() % 8 == 0)
        s += std::string(r() % 2500, 'y'); // past the collection buffer, at times
    return s;
}

TEST(DoccheckAgreement, RandomSourcesAgreeWithDocsift)
{
    std::mt19937 r(29);
    const int fd = memfd_create("doccheck_agreement", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 3000; ++round) {
        const std::string in = random_source(r);
        SCOPED_TRACE(testing::PrintToString(in));
        findings got;
        check_state c;
        check_begin(&c, record, &got);
        check_feed(&c, in.data(), in.size());
        check_end(&c);
        findings lost;
        for (const auto &f : got)
            if (means_no_entry(f.second))
                lost.push_back(f);
        ASSERT_EQ(lost, model_lost(in));
        // The check of a regular file, from its first byte.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, in.data(), in.size(), 0), static_cast<ssize_t>(in.size()));
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        findings from_file;
        ASSERT_EQ(check_fd(fd, true, record, &from_file, default_kinds), 0);
        ASSERT_EQ(from_file, got);
    }
    close(fd);
}

} // namespace
