#include <common/run_command.h>

#include <tinyformat.h>
#include <util/subprocess.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace {

std::string JoinWords(const std::vector<std::string>& words)
{
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

} // namespace

UniValue RunCommandParseJSON(const std::vector<std::string>& cmd_args, const std::string& str_std_in, std::chrono::seconds timeout)
{
    if (cmd_args.empty()) return UniValue{};

    const auto deadline{std::chrono::steady_clock::now() + timeout};
    subprocess::Popen child{cmd_args};
    child.write_input(str_std_in);

    std::optional<std::pair<std::string, std::string>> first_lines;
    std::optional<int> exit_code;
    try {
        first_lines = child.communicate_first_lines(deadline);
        if (first_lines) exit_code = child.wait_for_exit_until(deadline);
    } catch (...) {
        // Nothing the child started may outlive a failed call.
        child.kill();
        throw;
    }
    if (!exit_code) {
        // A hung signer must not hold this thread, nor the shutdown that joins it, for good.
        child.kill();
        throw std::runtime_error{tinyformat::FormatToString("RunCommandParseJSON error: process(%s) timed out after %d seconds\n", JoinWords(cmd_args), timeout.count())};
    }
    // The exit code comes first: a failing child is reported as such even when it printed JSON.
    if (*exit_code != 0) {
        throw std::runtime_error{tinyformat::FormatToString("RunCommandParseJSON error: process(%s) returned %d: %s\n", JoinWords(cmd_args), *exit_code, first_lines->second)};
    }
    UniValue result;
    if (!result.Read(first_lines->first)) throw std::runtime_error{"Unable to parse JSON: " + first_lines->first};
    return result;
}
