// The IPFS commitments that block rules read from a transaction's OP_RETURN output, and the CID
// forms inside them. A commitment that parses is rebuilt by the builders the RPCs use into a
// script that parses to the same commitment.
#include <ipfscid.h>
#include <ipfscommit.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <optional>
#include <string>
#include <vector>

namespace {

CTransaction WithOutput(const CScript& script)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vout.emplace_back(0, script);
    return CTransaction{mtx};
}

CScript AsScript(const std::vector<unsigned char>& bytes) { return fuzz::ScriptFromBytes(bytes); }

} // namespace

// The input is the output script as it stands in the transaction.
FUZZ_TARGET_SETUP(ipfs_commitment, fuzz::SetupMain)
{
    const CScript script{fuzz::ScriptFromBytes(input)};
    const CTransaction tx{WithOutput(script)};
    std::string reason;
    if (const auto zlt1{ParseZlt1Commitment(tx, reason)}) {
        const auto again{ParseZlt1Commitment(WithOutput(AsScript(BuildZlt1CommitScript(zlt1->anchor_txid, zlt1->cid.bytes))), reason)};
        FUZZ_CHECK(again && again->anchor_txid == zlt1->anchor_txid && again->cid.bytes == zlt1->cid.bytes);
    }
    if (const auto zlt2{ParseZlt2Commitment(tx, reason)}) {
        const auto again{ParseZlt2Commitment(WithOutput(AsScript(BuildZlt2CommitScript(zlt2->anchor_txid, zlt2->pad_id, zlt2->encrypted_cid))), reason)};
        FUZZ_CHECK(again && again->anchor_txid == zlt2->anchor_txid && again->pad_id == zlt2->pad_id &&
                   again->encrypted_cid == zlt2->encrypted_cid);
    }
    if (const auto zlt3{ParseZlt3Commitment(tx, reason)}) {
        const auto again{ParseZlt3Commitment(WithOutput(AsScript(BuildZlt3CommitScript(zlt3->flags, zlt3->pad_id, zlt3->encrypted_cid))), reason)};
        FUZZ_CHECK(again && again->flags == zlt3->flags && again->pad_id == zlt3->pad_id && again->encrypted_cid == zlt3->encrypted_cid);
    }
    // Any push form is accepted; the builders' own form gives the same payload back. (An empty
    // payload has no such form: it would be OP_0, which is no data push.)
    if (const auto payload{ExtractOpReturnPayload(script)}; payload && !payload->empty()) {
        std::vector<unsigned char> rebuilt{OP_RETURN};
        const std::vector<unsigned char> pushed{EncodePushData(*payload)};
        rebuilt.insert(rebuilt.end(), pushed.begin(), pushed.end());
        FUZZ_CHECK(ExtractOpReturnPayload(AsScript(rebuilt)) == payload);
    }
}

// CIDs in byte and text form: the text of accepted bytes parses back to the same bytes.
FUZZ_TARGET(ipfs_cid)
{
    if (const auto cid{ParseCidBytes(input)}) {
        const std::string text{CidBytesToText(cid->bytes)};
        const auto from_text{ParseCidText(text)};
        FUZZ_CHECK(from_text && from_text->bytes == cid->bytes && from_text->version == cid->version);
        FUZZ_CHECK(IsValidCidText(text));
    }
    const std::string text{input.begin(), input.end()};
    const auto parsed{ParseCidText(text)};
    FUZZ_CHECK(parsed.has_value() == IsValidCidText(text));
    if (parsed) FUZZ_CHECK(ParseCidBytes(parsed->bytes).has_value());
}
