// Runs the fuzz target's checks without libFuzzer: hands the bytes of each
// file named on the command line, or of each file in a directory named there
// (in name order), to LLVMFuzzerTestOneInput once. This is how the seed corpus
// is checked in the test builds and on machines without libFuzzer.
//   docsift_replay FILE_OR_DIRECTORY...
// Exits 0 when every input passes; a failed check aborts in the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool read_bytes(const std::filesystem::path &path, std::vector<std::uint8_t> &bytes)
{
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    // Every input is named before the target starts: it enters a directory of
    // its own while an input runs, and may add options to the argument list.
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg = std::filesystem::absolute(argv[i]);
        std::error_code ec;
        if (!std::filesystem::is_directory(arg, ec)) {
            inputs.push_back(arg);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(arg, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec))
                files.push_back(it->path());
        if (ec) {
            std::fprintf(stderr, "docsift_replay: %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
        if (files.empty()) {
            std::fprintf(stderr, "docsift_replay: %s: no files\n", argv[i]);
            return 1;
        }
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }

    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::uint8_t> bytes;
    for (const std::filesystem::path &input : inputs) {
        if (!read_bytes(input, bytes)) {
            std::fprintf(stderr, "docsift_replay: %s: cannot be read\n", input.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("docsift_replay: %zu inputs passed\n", inputs.size());
    return 0;
}
