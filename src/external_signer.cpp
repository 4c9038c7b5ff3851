#include <external_signer.h>

#include <common/run_command.h>
#include <tinyformat.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

/** The separators of the "-signer" text. */
constexpr const char* SIGNER_SEPARATORS{" \t"};

std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

std::vector<std::string> SplitCommand(const std::string& text, const std::string& separators)
{
    std::vector<std::string> words;
    size_t pos{0};
    for (;;) {
        const size_t sep{separators.empty() ? std::string::npos : text.find_first_of(separators, pos)};
        if (sep == std::string::npos) {
            words.push_back(text.substr(pos));
            return words;
        }
        words.push_back(text.substr(pos, sep - pos));
        pos = sep + 1;
    }
}

ExternalSigner::ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint, std::string name)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)}, m_name{std::move(name)}
{
}

std::vector<std::string> ExternalSigner::NetworkArg() const
{
    return {"--chain", m_chain};
}

bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain)
{
    const std::vector<std::string> program{SplitCommand(command, SIGNER_SEPARATORS)};
    const UniValue reply{RunCommandParseJSON(Concat(program, {"enumerate"}))};
    if (!reply.IsArray()) {
        throw std::runtime_error{tinyformat::FormatToString("'%s' received invalid response, expected array of signers", command)};
    }
    for (const UniValue& entry : reply.GetValues()) {
        const UniValue& error{entry.FindValue("error")};
        if (!error.IsNull()) {
            if (error.IsStr()) throw std::runtime_error{tinyformat::FormatToString("'%s' error: %s", command, error.GetStr())};
            throw std::runtime_error{tinyformat::FormatToString("'%s' error", command)};
        }
        const UniValue& fingerprint_value{entry.FindValue("fingerprint")};
        if (fingerprint_value.IsNull()) {
            throw std::runtime_error{tinyformat::FormatToString("'%s' received invalid response, missing signer fingerprint", command)};
        }
        const std::string& fingerprint{fingerprint_value.GetStr()};
        // A device listed twice ends the list: nothing after it is read.
        if (std::any_of(signers.begin(), signers.end(), [&](const ExternalSigner& s) { return s.m_fingerprint == fingerprint; })) {
            return true;
        }
        const UniValue& model{entry.FindValue("model")};
        signers.emplace_back(program, chain, fingerprint, model.IsStr() ? model.GetStr() : std::string{});
    }
    return true;
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    return RunCommandParseJSON(Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()), {"displayaddress", "--desc", descriptor}));
}

UniValue ExternalSigner::GetDescriptors(int account) const
{
    return RunCommandParseJSON(Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()),
                                      {"getdescriptors", "--account", tinyformat::FormatToString("%d", account)}));
}
