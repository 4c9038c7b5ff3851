// The one result description of a decoded transaction: its layout, the change flag, the elided
// help form, and that the node's own transaction objects pass the -rpcdoccheck result check.
#include <rpc/rawtransaction_util.h>

#include <core_io.h>
#include <test/rpc/rawtransaction_test_util.h>
#include <test/util/rpc_doc_check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;
using TransactionResultDocTest = RawTransactionTest;

// Handed in as the elision text and then searched for in the finished help.
const std::string ELISION{"The layout is the same as the output of decoderawtransaction."};

// Keeps the order of the entries, so comparing the result checks the layout's order as well as its
// names. It reads one level only; nested members need a call of their own on m_inner.
std::vector<std::string> Keys(const std::vector<RPCResult>& entries)
{
    std::vector<std::string> keys;
    for (const RPCResult& entry : entries) keys.push_back(entry.m_key);
    return keys;
}

// Entry 8 is "vout", whose single inner entry describes one output. The result refers into doc, so
// doc has to be a named object that outlives it. A shorter layout makes at() throw instead of
// reading past the end.
const RPCResult& OutputObject(const std::vector<RPCResult>& doc)
{
    return doc.at(8).m_inner.at(0);
}

/** A method whose result is an object holding "txid" and the decoded transaction under "decoded". */
RPCMethod DecodingMethod(const TransactionResultDocOptions& options, RPCMethodImpl handler = {})
{
    // The handler may stay empty when only the help text is wanted; HandleRequest needs a real
    // one. The nested "decoded" object holds the description under test, so the same method serves
    // both the help and the result check.
    return RPCMethod{"decodetx", "Decodes.", {},
                     RPCResult{RType::OBJ, "", "",
                               {{RType::STR_HEX, "txid", "The transaction id"},
                                {RType::OBJ, "decoded", "The decoded transaction", TransactionResultDoc(options)}}},
                     RPCExamples{""}, std::move(handler)};
}

TEST_F(TransactionResultDocTest, LayoutWithAndWithoutTheChangeFlag)
{
    const std::vector<RPCResult> doc{TransactionResultDoc({.txid_description = "The transaction id (same as provided)"})};
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"txid", "hash", "size", "vsize", "weight", "version", "locktime", "vin", "vout"}));
    EXPECT_EQ(doc[0].m_description, "The transaction id (same as provided)");
    EXPECT_EQ(doc[6].m_type, RType::TIMESTAMP);
    EXPECT_EQ(Keys(doc[7].m_inner.at(0).m_inner), (std::vector<std::string>{"coinbase", "txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(Keys(OutputObject(doc).m_inner), (std::vector<std::string>{"value", "n", "scriptPubKey"}));
    EXPECT_EQ(OutputObject(doc).m_inner[0].m_type, RType::AMOUNT);
    EXPECT_EQ(OutputObject(doc).m_inner[0].m_description, "The value in ZLT");
    EXPECT_EQ(OutputObject(doc).m_inner[2].m_inner.size(), 5U);
    // Having no elision text differs from having an empty one: the elided form below uses empty
    // texts to hide entries.
    EXPECT_TRUE(std::none_of(doc.begin(), doc.end(), [](const RPCResult& entry) { return entry.m_opts.elision_text.has_value(); }));

    // The flag adds one optional member at the end of the output object and leaves the other three
    // in place.
    const std::vector<RPCResult> with_change{TransactionResultDoc({.txid_description = "The transaction id", .with_change_flag = true})};
    const std::vector<RPCResult>& members{OutputObject(with_change).m_inner};
    EXPECT_EQ(Keys(members), (std::vector<std::string>{"value", "n", "scriptPubKey", "ischange"}));
    EXPECT_EQ(members[3].m_type, RType::BOOL);
    EXPECT_TRUE(members[3].m_optional);
    EXPECT_EQ(members[3].m_description, "Output script is change (only present if true)");
}

TEST_F(TransactionResultDocTest, ElisionShowsOneLineInTheHelp)
{
    // The full help has to contain these texts first; otherwise their absence from the elided help
    // would prove nothing.
    const std::string full{DecodingMethod({.txid_description = "The transaction id"}).ToString()};
    EXPECT_NE(full.find("The transaction hash (differs from txid for witness transactions)"), std::string::npos);
    EXPECT_NE(full.find("The value in ZLT"), std::string::npos);

    const std::vector<RPCResult> elided{TransactionResultDoc({.txid_description = "The transaction id", .elision = ELISION})};
    // The first entry carries the sentence and the other top-level ones an empty text, so the help
    // prints one line for the first and nothing for the rest. Members further down carry no mark,
    // as they disappear with their parent.
    EXPECT_EQ(elided[0].m_opts.elision_text, ELISION);
    for (size_t i = 1; i < elided.size(); ++i) EXPECT_EQ(elided[i].m_opts.elision_text, "") << elided[i].m_key;
    EXPECT_FALSE(elided[7].m_inner.at(0).m_opts.elision_text.has_value());

    const std::string help{DecodingMethod({.txid_description = "The transaction id", .elision = ELISION}).ToString()};
    std::vector<std::string> elision_lines;
    size_t start{0};
    // Cuts the help at its line breaks and keeps the lines with dots. There must be exactly one,
    // and it must carry the sentence.
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line{help.substr(start, end - start)};
        if (line.find("...") != std::string::npos) elision_lines.push_back(line);
    }
    ASSERT_EQ(elision_lines.size(), 1U) << help;
    EXPECT_NE(elision_lines[0].find(ELISION), std::string::npos) << elision_lines[0];
    EXPECT_EQ(help.find("The transaction hash"), std::string::npos) << help;
    // Searched with its quotes, so it covers the key both at the top level and inside an input.
    EXPECT_EQ(help.find("\"vout\""), std::string::npos) << help;
}

/** A version-2 witness transaction with a data output, and a coinbase transaction. */
std::vector<CTransaction> SampleTransactions()
{
    // The two transactions fill the two forms of an input: the spend has an outpoint, a script and
    // a witness, the other one only the coinbase script. Between them the optional input members
    // are met both present and absent.
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex(TxidText())), 1}, CScript{} << OP_1, 4294967293);
    spend.vin[0].scriptWitness.stack = {{0x30, 0x01}, {0x02, 0x03}};
    spend.vout.emplace_back(1'000, GetScriptForDestination(WitnessV0KeyHash{FixedKey(0x61).GetPubKey()}));
    // Worth 0, so the change test used below passes over it while it marks the output before it.
    spend.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>{0xab});
    spend.nLockTime = 500'000;
    CMutableTransaction coinbase;
    // The null outpoint of its only input is what makes this a coinbase transaction.
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << 101 << OP_0, CTxIn::SEQUENCE_FINAL);
    coinbase.vout.emplace_back(5'000'000'000, CScript{} << OP_TRUE);
    return {CTransaction{spend}, CTransaction{coinbase}};
}

TEST_F(TransactionResultDocTest, DecodedTransactionsPassTheResultCheck)
{
    const DocCheckOn doc_check;
    JSONRPCRequest request;
    request.method = "decodetx";
    request.params = UniValue{UniValue::VARR};
    // Four rounds: each sample transaction with and without the change flag, with the
    // description's flag always matching the decoder's.
    for (const bool with_change : {false, true}) {
        for (const CTransaction& tx : SampleTransactions()) {
            UniValue decoded{UniValue::VOBJ};
            // The lambda stands in for a wallet's change test. For the spend it marks the output
            // of 1,000 and not the one of 0, so a single reply shows "ischange" present and
            // absent. The empty function leaves the flag out everywhere.
            TxToUniv(tx, uint256{}, decoded, /*include_hex=*/false, nullptr, TxVerbosity::SHOW_DETAILS,
                     with_change ? [](const CTxOut& out) { return out.nValue > 0; } : std::function<bool(const CTxOut&)>{});
            // Makes sure that the flag really is there before the check is trusted with it; the
            // first output is above 0 in both samples.
            ASSERT_EQ(decoded["vout"][0].FindValue("ischange").IsTrue(), with_change);
            UniValue reply{UniValue::VOBJ};
            reply.AppendKeyValue("txid", tx.GetHash().ToString());
            reply.AppendKeyValue("decoded", decoded);
            const TransactionResultDocOptions options{.txid_description = "The transaction id", .with_change_flag = with_change};
            // The handler only gives back the prepared reply, so the result check alone decides
            // whether the call throws. Equal text shows that the reply came through unchanged.
            EXPECT_EQ(DecodingMethod(options, [&](const RPCMethod&, const JSONRPCRequest&) { return reply; }).HandleRequest(request).Write(),
                      reply.Write());

            // The check has teeth: a missing member fails it.
            UniValue short_decoded{UniValue::VOBJ};
            // Copies every member but "vsize", which the description doesn't mark as optional.
            for (size_t i = 0; i < decoded.Size(); ++i) {
                if (decoded.GetKeys()[i] != "vsize") short_decoded.AppendKeyValue(decoded.GetKeys()[i], decoded.GetValues()[i]);
            }
            UniValue short_reply{UniValue::VOBJ};
            short_reply.AppendKeyValue("txid", tx.GetHash().ToString());
            short_reply.AppendKeyValue("decoded", short_decoded);
            // Same method and options as in the passing call, so the missing member is the only
            // possible cause of the throw.
            EXPECT_ANY_THROW(DecodingMethod(options, [&](const RPCMethod&, const JSONRPCRequest&) { return short_reply; }).HandleRequest(request));
        }
    }
}

} // namespace
