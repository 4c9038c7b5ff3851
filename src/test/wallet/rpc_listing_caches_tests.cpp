// The listings render descriptors once per call, work out a transaction's members once for all
// of its entries and stop building entries past the page asked for. Each listing is checked field
// by field against entries worked out one at a time without any of that: the uncached parent
// descriptors, the transaction members written into each entry, every entry of every transaction.
// Real regtest chain, real SQLite descriptor wallet.
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/descriptor_inference.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <test/wallet/rpc_call_fixture.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

const CTxDestination FOREIGN{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x55)}}};
constexpr int LIST_ANY_DEPTH{-100000000};

/** The answer as a client reads it: entries kept as text are parsed back. */
UniValue Parsed(const UniValue& answer)
{
    UniValue parsed;
    if (!parsed.Read(answer.Write())) throw std::runtime_error{"answer is no JSON"};
    return parsed;
}

void ExpectSameEntries(const UniValue& listed, const std::vector<UniValue>& expected, const std::string& what)
{
    ASSERT_TRUE(listed.IsArray()) << what;
    ASSERT_EQ(listed.Size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        const UniValue& entry{listed[i]};
        ASSERT_EQ(entry.GetKeys(), expected[i].GetKeys()) << what << " entry " << i;
        for (const std::string& key : expected[i].GetKeys()) {
            EXPECT_EQ(entry[key].Write(), expected[i][key].Write()) << what << " entry " << i << " " << key;
        }
    }
}

class ListingCachesTest : public RpcCallTest
{
protected:
    void SetUp() override
    {
        wallet = Create("w", CreateOptions());
        ASSERT_TRUE(wallet) << error.original;
        wallet->m_birth_time = 0;
        for (int i = 0; i < 5; ++i) Mine();
        rescan_chain.signals.SyncWithValidationInterfaceQueue();

        // A payout to many of the wallet's addresses of two descriptors, some labelled, and to a
        // foreign one; a note on a later unconfirmed receive; a send with change from the payout.
        std::vector<std::pair<CTxDestination, CAmount>> payout;
        for (int i = 0; i < 24; ++i) {
            const OutputType type{i % 5 == 4 ? OutputType::BECH32M : OutputType::BECH32};
            payout.emplace_back(Receiving(type, i % 3 == 0 ? "a" : ""), COIN + i);
        }
        payout.emplace_back(FOREIGN, 7 * COIN);
        const CWalletTx& paid{Store(Tx(payout), InBlock(3))};
        CMutableTransaction noted{Tx({{Receiving(OutputType::BECH32, "b"), 2 * COIN}})};
        Store(noted, TxStateInactive{}, {{"comment", "rent"}, {"to", "landlord"}});
        const util::Result<CTxDestination> change{wallet->NewChangeDestination(OutputType::BECH32)};
        ASSERT_TRUE(change);
        Store(Tx({{FOREIGN, COIN / 2}, {*change, COIN / 2 - 1000}}, {COutPoint{paid.GetHash(), 0}}), InBlock(4));
    }

    CTxDestination Receiving(OutputType type, const std::string& label)
    {
        const util::Result<CTxDestination> dest{wallet->GetNewDestination(type, label)};
        if (!dest) throw std::runtime_error{"no address"};
        return *dest;
    }

    CMutableTransaction Tx(const std::vector<std::pair<CTxDestination, CAmount>>& outputs, std::vector<COutPoint> inputs = {})
    {
        if (inputs.empty()) inputs.emplace_back(Txid::FromUint256(uint256{std::vector<unsigned char>(32, uint8_t(++m_foreign))}), 0);
        CMutableTransaction mtx;
        for (const COutPoint& prevout : inputs) mtx.vin.emplace_back(prevout);
        for (const auto& [dest, value] : outputs) mtx.vout.emplace_back(value, GetScriptForDestination(dest));
        return mtx;
    }

    const CWalletTx& Store(const CMutableTransaction& mtx, const TxState& state, const mapValue_t& notes = {})
    {
        std::lock_guard lock{wallet->cs_wallet};
        CWalletTx* wtx{wallet->AddToWallet(MakeTransactionRef(mtx), state, [&](CWalletTx& stored, bool) {
            for (const auto& [key, value] : notes) stored.mapValue[key] = value;
            return !notes.empty();
        })};
        if (!wtx) throw std::runtime_error{"not stored"};
        return *wtx;
    }

    TxStateConfirmed InBlock(int height) { return TxStateConfirmed{rescan_chain.At(height)->GetBlockHash(), height, 1}; }

    /**
     * The long entries of one transaction, each built alone: the short entry with its uncached
     * parent descriptors, then the transaction's members written into it (a send keeps
     * "abandoned" last).
     */
    std::vector<UniValue> ReferenceEntries(const CWalletTx& wtx, const std::optional<std::string>& label)
    {
        AssertLockHeld(wallet->cs_wallet);
        std::vector<UniValue> short_entries;
        ListTxEntries(*wallet, wtx, LIST_ANY_DEPTH, /*long_form=*/false, short_entries, label);
        std::vector<UniValue> entries;
        for (const UniValue& short_entry : short_entries) {
            UniValue entry{UniValue::VOBJ};
            const bool send{short_entry["category"].GetStr() == "send"};
            for (const std::string& key : short_entry.GetKeys()) {
                if (send && key == "abandoned") continue;
                entry.SetKeyValue(key, short_entry[key]);
            }
            WalletTxToJSON(*wallet, wtx, entry);
            if (send) entry.SetKeyValue("abandoned", short_entry["abandoned"]);
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::vector<UniValue> ReferenceListTransactions(const std::optional<std::string>& label, size_t count, size_t skip)
    {
        std::lock_guard lock{wallet->cs_wallet};
        std::vector<UniValue> newest_first;
        for (auto it = wallet->wtxOrdered.rbegin(); it != wallet->wtxOrdered.rend(); ++it) {
            for (UniValue& entry : ReferenceEntries(*it->second, label)) newest_first.push_back(std::move(entry));
        }
        const size_t from{std::min(skip, newest_first.size())};
        std::vector<UniValue> page(newest_first.begin() + from, newest_first.begin() + from + std::min(count, newest_first.size() - from));
        std::reverse(page.begin(), page.end());
        return page;
    }

    std::vector<UniValue> ReferenceListSinceBlock(std::optional<int> since_height)
    {
        std::lock_guard lock{wallet->cs_wallet};
        const int depth{since_height ? wallet->LastBlockHeight() + 1 - *since_height : -1};
        std::vector<UniValue> entries;
        for (const auto& [txid, wtx] : wallet->mapWallet) {
            if (depth != -1 && std::abs(wallet->TxConfirmationDepth(wtx)) >= depth) continue;
            for (UniValue& entry : ReferenceEntries(wtx, std::nullopt)) entries.push_back(std::move(entry));
        }
        return entries;
    }

    void ExpectDescriptorsWorkedOutPerCoin(const UniValue& listed);

    std::shared_ptr<CWallet> wallet;

private:
    int m_foreign{0};
};

TEST_F(ListingCachesTest, ListTransactionsPagesMatchEntriesBuiltOneByOne)
{
    struct Page {
        std::string label;
        size_t count;
        size_t skip;
    };
    // 26 entries, 24 of them of the payout: pages inside it, across transactions and past the end.
    for (const Page& page : std::vector<Page>{{"*", 10, 0}, {"*", 1, 0}, {"*", 0, 0}, {"*", 5, 3}, {"*", 3, 26}, {"*", 1000, 0},
                                              {"*", 10, 1000}, {"a", 10, 0}, {"a", 3, 2}, {"b", 10, 0}}) {
        const std::string params{"[\"" + page.label + "\", " + std::to_string(page.count) + ", " + std::to_string(page.skip) + "]"};
        const std::optional<std::string> label{page.label == "*" ? std::nullopt : std::optional{page.label}};
        ExpectSameEntries(Parsed(Call(&listtransactions, params)), ReferenceListTransactions(label, page.count, page.skip), params);
    }
}

TEST_F(ListingCachesTest, ListSinceBlockMatchesEntriesBuiltOneByOne)
{
    ExpectSameEntries(Parsed(Call(&listsinceblock, "[]"))["transactions"], ReferenceListSinceBlock(std::nullopt), "all");
    const std::string block3{rescan_chain.At(3)->GetBlockHash().ToString()};
    ExpectSameEntries(Parsed(Call(&listsinceblock, "[\"" + block3 + "\"]"))["transactions"], ReferenceListSinceBlock(3), "since 3");
}

TEST_F(ListingCachesTest, ListUnspentDescriptorsMatchThoseWorkedOutPerCoin)
{
    // The second listing reads the descriptors its first kept with the script's manager.
    for (int round = 0; round < 2; ++round) {
        const UniValue listed{Parsed(Call(&listunspent, "[0]"))};
        ASSERT_EQ(listed.Size(), 24u);
        std::lock_guard lock{wallet->cs_wallet};
        ExpectDescriptorsWorkedOutPerCoin(listed);
    }
}

void ListingCachesTest::ExpectDescriptorsWorkedOutPerCoin(const UniValue& listed)
{
    for (size_t i = 0; i < listed.Size(); ++i) {
        const UniValue& entry{listed[i]};
        const std::vector<unsigned char> bytes{ParseHex(entry["scriptPubKey"].GetStr())};
        const CScript script(bytes.data(), bytes.data() + bytes.size());
        const std::unique_ptr<SigningProvider> provider{wallet->SolvingDataForScript(script)};
        ASSERT_TRUE(provider) << i;
        EXPECT_EQ(entry["desc"].GetStr(), InferDescriptor(script, *provider)->ToString()) << i;
        UniValue parents{UniValue::VOBJ};
        PushParentDescriptors(*wallet, script, parents);
        EXPECT_EQ(entry["parent_descs"].Write(), parents["parent_descs"].Write()) << i;
    }
}

} // namespace
} // namespace wallet
