#include <util/exception.h>

#include <logging.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <unistd.h>

namespace {
/** The running program's path, cut to 259 bytes. */
std::string ProgramPath()
{
    std::array<char, 260> buffer{};
    const ssize_t len{::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1)};
    return len > 0 ? std::string(buffer.data(), static_cast<size_t>(len)) : std::string{};
}

/** "std::runtime_error" rather than the mangled "St13runtime_error". */
std::string TypeName(const std::type_info& type)
{
    int status{0};
    std::unique_ptr<char, decltype(&std::free)> demangled{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free};
    return status == 0 && demangled ? std::string{demangled.get()} : std::string{type.name()};
}
} // namespace

std::string FormatExceptionReport(const std::exception* pex, std::string_view thread_name)
{
    // Every line ends in seven spaces, as operators' tools expect.
    std::string report;
    if (pex != nullptr) {
        report.append("EXCEPTION: ").append(TypeName(typeid(*pex))).append("       \n");
        report.append(pex->what()).append("       \n");
    } else {
        report.append("UNKNOWN EXCEPTION       \n");
    }
    report.append(ProgramPath()).append(" in ").append(thread_name).append("       \n");
    return report;
}

void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name)
{
    const std::string report{FormatExceptionReport(pex, thread_name)};
    LogWarning("\n\n************************\n%s", report);
    const std::string framed{"\n\n************************\n" + report + "\n"};
    std::fwrite(framed.data(), 1, framed.size(), stderr);
}
