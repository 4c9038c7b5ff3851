#include <init/option_values.h>

#include <common/args.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace init {
namespace {

/** An integer option's accepted range; a bound left out is not checked here. */
struct IntegerBound {
    std::string_view name;
    std::optional<int64_t> min;
    int64_t max;
};

/** A path option whose value reaches a file-system call that cannot take a name that is not UTF-8. */
struct PathOption {
    std::string_view name;
    /** Every value counts, not only the last. */
    bool list;
};
constexpr std::array<PathOption, 6> PATH_OPTIONS{{
    {"-loadblock", true},
    {"-pid", false},
    {"-debuglogfile", false},
    {"-blocksdir", false},
    {"-walletdir", false},
    {"-rpccookiefile", false},
}};

std::string RangeText(const IntegerBound& bound)
{
    return bound.min ? tinyformat::FormatToString("%s must be a number from %d to %d", bound.name, *bound.min, bound.max)
                     : tinyformat::FormatToString("%s must be at most %d", bound.name, bound.max);
}

} // namespace

int64_t SigCacheLimitMib(std::optional<size_t> total_memory)
{
    if (!total_memory) return MAX_SIG_CACHE_MIB;
    return std::min<int64_t>(MAX_SIG_CACHE_MIB, static_cast<int64_t>(*total_memory / 2 >> 20));
}

util::Result<void> CheckOptionValues(const ArgsManager& args, std::optional<size_t> total_memory)
{
    // Read wide, so that a value beyond the reader's own type is refused instead of saturated.
    const std::array<IntegerBound, 4> bounds{{
        // -1 is libevent's "no timeout of our own"; other negative values close every connection at once.
        {"-rpcservertimeout", -1, std::numeric_limits<int32_t>::max()},
        {"-rpcthreads", std::nullopt, MAX_RPC_THREADS},
        {"-maxsigcachesize", std::nullopt, SigCacheLimitMib(total_memory)},
        // Negative values keep their own refusal, where the clock is set.
        {"-mocktime", std::nullopt, MAX_MOCK_TIME},
    }};
    for (const IntegerBound& bound : bounds) {
        const std::optional<int64_t> value{args.GetOptionInt<int64_t>(bound.name)};
        if (value && (*value > bound.max || (bound.min && *value < *bound.min))) return util::Error{UntranslatedText(RangeText(bound))};
    }
    for (const auto& [name, list] : PATH_OPTIONS) {
        const std::vector<std::string> values{list ? args.GetOptionList(name) : std::vector<std::string>{args.GetOptionStringOr(name, "")}};
        for (const std::string& value : values) {
            const fs::path path{std::filesystem::path{value}};
            if (!fs::IsUtf8Path(path)) {
                return util::Error{UntranslatedText(tinyformat::FormatToString("%s names a path that is not UTF-8: \"%s\"", name, fs::PathToEscapedText(path)))};
            }
        }
    }
    return {};
}

} // namespace init
