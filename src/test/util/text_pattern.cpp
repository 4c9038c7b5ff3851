#include <test/util/text_pattern.h>

#include <regex.h>

#include <stdexcept>

namespace test {

namespace {

/** A compiled pattern, freed with its owner; a pattern that does not compile is the test's own fault. */
class CompiledPattern
{
public:
    CompiledPattern(const std::string& pattern)
    {
        const int result{regcomp(&m_pattern, pattern.c_str(), REG_EXTENDED)};
        if (result != 0) {
            char reason[256];
            regerror(result, &m_pattern, reason, sizeof(reason));
            throw std::invalid_argument{"pattern " + pattern + ": " + reason};
        }
    }
    ~CompiledPattern() { regfree(&m_pattern); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    /** The groups' ranges of the leftmost longest match, or none. */
    std::optional<std::vector<regmatch_t>> Find(const std::string& text) const
    {
        std::vector<regmatch_t> groups(m_pattern.re_nsub + 1);
        if (regexec(&m_pattern, text.c_str(), groups.size(), groups.data(), 0) != 0) return std::nullopt;
        return groups;
    }

private:
    regex_t m_pattern;
};

} // namespace

bool ContainsMatch(std::string_view text, const std::string& pattern)
{
    return CompiledPattern{pattern}.Find(std::string{text}).has_value();
}

bool MatchesWhole(std::string_view text, const std::string& pattern)
{
    return WholeMatchGroups(text, pattern).has_value();
}

std::optional<std::vector<std::string>> WholeMatchGroups(std::string_view text, const std::string& pattern)
{
    // Anchored around a group of its own, which the answer leaves out.
    const std::string whole{text};
    const std::optional<std::vector<regmatch_t>> found{CompiledPattern{"^(" + pattern + ")$"}.Find(whole)};
    if (!found) return std::nullopt;
    std::vector<std::string> groups{whole};
    for (size_t i = 2; i < found->size(); ++i) {
        const regmatch_t& group{(*found)[i]};
        groups.push_back(group.rm_so < 0 ? std::string{} : whole.substr(group.rm_so, group.rm_eo - group.rm_so));
    }
    return groups;
}

} // namespace test
