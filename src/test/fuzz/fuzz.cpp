// The driver of fuzz_zeltar: picks the target named by FUZZ or the first argument, then hands it
// inputs — from libFuzzer when built with it, otherwise from the files and folders named on the
// command line (or standard input), so any build can replay a corpus.
#include <test/fuzz/fuzz.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fuzz {
namespace {

struct Target {
    TargetFunction run;
    SetupFunction setup;
};

std::map<std::string, Target, std::less<>>& Targets()
{
    static std::map<std::string, Target, std::less<>> targets;
    return targets;
}

const Target* g_target{nullptr};

void PrintTargets()
{
    for (const auto& [name, target] : Targets()) std::cout << name << '\n';
}

/** The target named by FUZZ, or by argv[1] (then taken out of the arguments); exits on none. */
const Target& ChooseTarget(int& argc, char** argv)
{
    std::string name;
    if (const char* env{std::getenv("FUZZ")}; env != nullptr && *env != '\0') {
        name = env;
    } else if (argc > 1 && Targets().contains(std::string_view{argv[1]})) {
        name = argv[1];
        std::copy(argv + 2, argv + argc + 1, argv + 1);
        --argc;
    } else if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        PrintTargets();
        std::exit(0);
    }
    const auto found{Targets().find(name)};
    if (found == Targets().end()) {
        std::cerr << (name.empty() ? std::string{"No target named"} : "Unknown target '" + name + "'")
                  << "; set FUZZ=<target> or give it as the first argument, one of:\n";
        for (const auto& [known, target] : Targets()) std::cerr << "  " << known << '\n';
        std::exit(1);
    }
    if (found->second.setup != nullptr) found->second.setup();
    return found->second;
}

} // namespace

void RegisterTarget(std::string_view name, TargetFunction run, SetupFunction setup)
{
    if (!Targets().emplace(std::string{name}, Target{run, setup}).second) {
        std::cerr << "Fuzz target '" << name << "' registered twice\n";
        std::abort();
    }
}

} // namespace fuzz

#ifdef ZELTAR_LIBFUZZER

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    fuzz::g_target = &fuzz::ChooseTarget(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::g_target->run(std::span<const uint8_t>{data, size});
    return 0;
}

#else

namespace {

std::vector<uint8_t> ReadAll(std::istream& in)
{
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** Runs the target on one file; false (with a message) when it cannot be read. */
bool RunFile(const std::filesystem::path& path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        std::cerr << "Cannot read " << path << '\n';
        return false;
    }
    const std::vector<uint8_t> input{ReadAll(file)};
    fuzz::g_target->run(input);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    fuzz::g_target = &fuzz::ChooseTarget(argc, argv);
    size_t runs{0};
    bool ok{true};
    bool any_path{false};
    for (int i = 1; i < argc; ++i) {
        // libFuzzer's options are accepted and ignored, so one command line serves both builds.
        if (argv[i][0] == '-') continue;
        any_path = true;
        const std::filesystem::path path{argv[i]};
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator{path}) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                ok = RunFile(file) && ok;
                ++runs;
            }
        } else {
            ok = RunFile(path) && ok;
            ++runs;
        }
    }
    if (!any_path) {
        const std::vector<uint8_t> input{ReadAll(std::cin)};
        fuzz::g_target->run(input);
        ++runs;
    }
    std::cout << runs << " inputs run\n";
    return ok ? 0 : 1;
}

#endif
