/*
 * Builds argument lists for the signer program, runs it through RunCommandParseJSON and interprets
 * the JSON reply. Enumerate turns one reply into ExternalSigner records, and each record then
 * carries the split command, chain and fingerprint that its own later calls put back on the
 * command line. Address and descriptor replies go straight to the caller, while a signing reply is
 * decoded and compared with the request before it replaces anything.
 */
#include <external_signer.h>

#include <common/run_command.h>
#include <psbt.h>
#include <span.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

/** The separators of the "-signer" text. */
constexpr const char* SIGNER_SEPARATORS{" \t"};

// Takes first by value, so nested calls extend a temporary while a member such as m_command is
// copied and stays as it was.
std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/** Some input of psbt has a key path, plain or taproot, from the device of this fingerprint. */
bool InputsNameFingerprint(const PartiallySignedTransaction& psbt, const std::vector<unsigned char>& fingerprint)
{
    // std::equal takes its length from this fingerprint alone, so an empty one would match every
    // origin. Text that does not parse to four bytes therefore matches nothing.
    if (fingerprint.size() != 4) return false;
    const auto matches{[&](const KeyOrigin& origin) { return std::equal(fingerprint.begin(), fingerprint.end(), origin.fingerprint.begin()); }};
    for (const PSBTInput& input : psbt.inputs) {
        for (const auto& [key, origin] : input.hd_keypaths) {
            if (matches(origin)) return true;
        }
        // Taproot paths pair the leaf hashes with the origin; only the origin counts here.
        for (const auto& [key, leaves_and_origin] : input.tap_key_paths) {
            if (matches(leaves_and_origin.second)) return true;
        }
    }
    return false;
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
        // After a trailing separator pos equals text.size(), which substr accepts and answers with
        // an empty word: "a b " split at spaces gives "a", "b" and "".
        pos = sep + 1;
    }
}

ExternalSigner::ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint, std::string name)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)}, m_name{std::move(name)}
{
}

std::vector<std::string> ExternalSigner::NetworkArg() const
{
    // Two separate words, because the arguments are passed as a list and not as one line to be
    // split again.
    return {"--chain", m_chain};
}

bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain)
{
    const std::vector<std::string> program{SplitCommand(command, SIGNER_SEPARATORS)};
    // The chain is not part of this request; it is only stored in the records for their later
    // calls.
    const UniValue reply{RunCommandParseJSON(Concat(program, {"enumerate"}))};
    if (!reply.IsArray()) {
        throw std::runtime_error{tinyformat::FormatToString("'%s' received invalid response, expected array of signers", command)};
    }
    for (const UniValue& entry : reply.GetValues()) {
        // Looked at before the fingerprint, so an entry that reports an error without naming a
        // device yields its own message. One such entry ends the whole listing, including devices
        // after it.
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
        // The record keeps the words already split, so later calls do not parse the command text
        // again. A missing or non-text model leaves the name empty.
        signers.emplace_back(program, chain, fingerprint, model.IsStr() ? model.GetStr() : std::string{});
    }
    return true;
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    // The general options come before the subcommand, and the subcommand's own options after it.
    // The descriptor is a single word whatever characters it holds.
    return RunCommandParseJSON(Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()), {"displayaddress", "--desc", descriptor}));
}

UniValue ExternalSigner::GetDescriptors(int account) const
{
    return RunCommandParseJSON(Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()),
                                      {"getdescriptors", "--account", tinyformat::FormatToString("%d", account)}));
}

// psbt.tx must be set, since its hash is what the reply is compared with.
bool ExternalSigner::SignTransaction(PartiallySignedTransaction& psbt, std::string& error) const
{
    DataStream serialized;
    psbt.Serialize(serialized);
    // Encoded before the fingerprint check because the mismatch message quotes it too.
    const std::string base64{Base64Encode(MakeUCharSpan(serialized))};

    if (!InputsNameFingerprint(psbt, ParseHex(m_fingerprint))) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + base64;
        return false;
    }

    // The subcommand and the PSBT go in the runner's second argument, matching "--stdin", and not
    // among the words, where a large PSBT could exceed the system's limit on argument length.
    const UniValue reply{RunCommandParseJSON(Concat(Concat(m_command, {"--stdin", "--fingerprint", m_fingerprint}), NetworkArg()), "signtx " + base64)};
    // Only a text error is final here; a null or otherwise typed one falls through, and the reply
    // is judged by its "psbt" member.
    if (const UniValue& signer_error{reply.FindValue("error")}; signer_error.IsStr()) {
        error = signer_error.GetStr();
        return false;
    }
    const UniValue& signed_text{reply.FindValue("psbt")};
    if (!signed_text.IsStr()) {
        error = "Unexpected result from signer";
        return false;
    }
    PartiallySignedTransaction signed_psbt;
    std::string decode_error;
    if (!DecodeBase64PSBT(signed_psbt, signed_text.GetStr(), decode_error)) {
        error = tinyformat::FormatToString("TX decode failed %s", decode_error);
        return false;
    }
    // A faulty or hostile program could hand back another transaction for the wallet to finalise.
    if (!signed_psbt.tx || signed_psbt.tx->GetHash() != psbt.tx->GetHash()) {
        error = "Signer returned a PSBT for a different transaction";
        return false;
    }
    // Assigned last, so every earlier return leaves the caller's psbt intact. The hash ties the
    // reply to the same transaction; whether signatures were added is not examined here.
    psbt = std::move(signed_psbt);
    return true;
}
