// The wrapper's executable lookup and its one exec call.
#include <wrapper/launch.h>

#include <tinyformat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

int ExecProgram(const char* file, const char* const* argv)
{
    // execvp's prototype predates const; it does not write to the array or the strings.
    return ::execvp(file, const_cast<char* const*>(argv));
}

fs::path WrapperExecutablePath(std::string_view argv0)
{
    const fs::path given{fs::PathFromUtf8String(argv0)};
    // The link's target may be longer than any fixed buffer: grow until it fits.
    std::string target(256, '\0');
    while (true) {
        const ssize_t length{::readlink("/proc/self/exe", target.data(), target.size())};
        if (length <= 0) return given;
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(length);
            break;
        }
        target.resize(target.size() * 2);
    }
    try {
        return fs::PathFromUtf8String(target);
    } catch (const fs::filesystem_error&) {
        return given;
    }
}

bool ExecCandidate(std::vector<const char*>& argv, const fs::path& candidate, bool allow_not_found, const ExecFunction& exec)
{
    const std::string file{fs::PathToUtf8String(candidate)};
    argv[0] = file.c_str();
    const int result{exec(file.c_str(), argv.data())};
    const int error{errno};
    if (result != -1) throw std::runtime_error{"execvp returned unexpectedly"};
    if (error == ENOENT && allow_not_found) return false;
    throw std::system_error{error, std::generic_category(), tinyformat::FormatToString("execvp failed to execute '%s'", file)};
}

void LaunchExecutable(const std::vector<const char*>& args, std::string_view argv0, const ExecFunction& exec)
{
    LaunchExecutableFrom(WrapperExecutablePath(argv0), args, argv0, exec);
}

void LaunchExecutableFrom(const fs::path& wrapper_path, const std::vector<const char*>& args, std::string_view argv0,
                          const ExecFunction& exec)
{
    std::vector<const char*> argv{args};
    argv.push_back(nullptr);
    const fs::path name{fs::PathFromUtf8String(args.at(0)).filename()};
    // A bare name is what a shell runs after finding it on PATH; execvp searches PATH for such names only.
    const bool started_by_search{!fs::PathFromUtf8String(argv0).has_parent_path()};

    std::error_code ignored;
    fs::path resolved{fs::weakly_canonical(wrapper_path, ignored)};
    if (resolved.empty()) resolved = wrapper_path;
    const fs::path folder{resolved.parent_path()};

    // Each call returns only when its candidate is missing and may be passed over.
    if (folder.filename() == "bin") ExecCandidate(argv, folder.parent_path() / "libexec" / name, /*allow_not_found=*/true, exec);
    if (!folder.empty()) {
        ExecCandidate(argv, folder / "daemon" / name, /*allow_not_found=*/true, exec);
        ExecCandidate(argv, folder / name, /*allow_not_found=*/started_by_search, exec);
    }
    if (started_by_search) ExecCandidate(argv, name, /*allow_not_found=*/false, exec);
}
