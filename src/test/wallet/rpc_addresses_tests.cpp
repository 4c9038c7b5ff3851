// The address, label, wallet-information and flag methods in the states a request cannot bring
// about: failing wallet writes, a purpose only the wallet core sets, a flag bit no release knows
// and a scan in progress. Real SQLite wallets on a real regtest chain.
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/walletinfo.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/lifecycle_fixture.h>
#include <univalue.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Hands JSON-RPC requests straight to the method definitions, with no server between, so a failure
// reaches the test as a C++ exception. The fixture creates the wallet "w" and Call addresses it by
// URI. Tests change that wallet through the shared pointer and watch the effect through the
// methods, as both reach the same object. The test of a wallet that can only receive creates "r"
// and builds its own request for it.
class RpcAddressesTest : public LifecycleTest
{
protected:
    // A constructor cannot use ASSERT_TRUE, so a failed Create only leaves a null pointer here.
    // The tests that use the wallet check it first.
    RpcAddressesTest() : wallet{Create("w")} {}

    UniValue Call(RPCMethod (*definition)(), const std::string& params)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/w";
        request.context = &context;
        // Throws a type that CallError does not catch, so malformed JSON in a test is not mistaken
        // for an error of the method.
        if (!request.params.Read(params)) throw std::invalid_argument{params};
        return definition().HandleRequest(request);
    }
    std::pair<int, std::string> CallError(RPCMethod (*definition)(), const std::string& params)
    {
        try {
            Call(definition, params);
        } catch (const UniValue& error) {
            return {error["code"].GetInt<int>(), error["message"].GetStr()};
        }
        // ADD_FAILURE records the failure and carries on; the fatal assertions cannot be used in a
        // function that returns a value.
        ADD_FAILURE() << "no error thrown";
        return {0, ""};
    }

    std::shared_ptr<CWallet> wallet;
};

TEST_F(RpcAddressesTest, AFailedLabelWriteIsAnErrorNotASuccess)
{
    ASSERT_TRUE(wallet);
    // The address has to be fetched while writes still work, since getnewaddress writes to the
    // database too.
    const std::string address{Call(&getnewaddress, "[]").GetStr()};
    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(CallError(&setlabel, "[\"" + address + "\", \"kept\"]"),
              std::make_pair(-4, std::string{"Error: Unable to write the label to the wallet database"}));
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_TRUE(Call(&setlabel, "[\"" + address + "\", \"stored\"]").IsNull());
    EXPECT_EQ(Call(&getaddressesbylabel, "[\"stored\"]")[address]["purpose"].GetStr(), "receive");
}

TEST_F(RpcAddressesTest, TheKeyManagersErrorPassesThroughUnchanged)
{
    ASSERT_TRUE(wallet);
    WalletFixture::SetWritesFail(*wallet, true);
    // The next index must be stored before an address is handed out, or the same address could be
    // given again after a reload.
    EXPECT_EQ(CallError(&getnewaddress, "[]"),
              std::make_pair(-12, std::string{"Error: Unable to write the next address index to the wallet database"}));
    EXPECT_EQ(CallError(&getrawchangeaddress, "[]").first, -12);
}

TEST_F(RpcAddressesTest, ARefundEntryIsListedUnderItsPurpose)
{
    ASSERT_TRUE(wallet);
    const CTxDestination dest{DecodeDestination(Call(&getnewaddress, "[]").GetStr())};
    // Replaces the entry getnewaddress made for this address, label and purpose together. That is
    // why the "receive" list is empty at the end.
    ASSERT_TRUE(wallet->StoreAddressBookEntry(dest, "back", AddressPurpose::Refund));
    UniValue expected{UniValue::VOBJ};
    UniValue purpose{UniValue::VOBJ};
    purpose.AppendKeyValue("purpose", "refund");
    expected.AppendKeyValue(EncodeDestination(dest), purpose);
    EXPECT_EQ(Call(&getaddressesbylabel, "[\"back\"]").Write(), expected.Write());
    EXPECT_EQ(Call(&listlabels, "[\"refund\"]").Write(), "[\"back\"]");
    EXPECT_EQ(Call(&listlabels, "[\"receive\"]").Write(), "[]");
}

TEST_F(RpcAddressesTest, FlagsAreNamedInBitOrderUnknownOnesByNumber)
{
    ASSERT_TRUE(wallet);
    // Replaces the whole flag word in memory, without a database write. Bit 5 has no name and is
    // listed by its position, not its value of 32; it comes between a named flag on a lower bit
    // and one on a higher bit.
    wallet->m_wallet_flags.store(WALLET_FLAG_AVOID_REUSE | (uint64_t{1} << 5) | WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(Call(&getwalletinfo, "[]")["flags"].Write(), R"(["avoid_reuse","unknown_flag_5","descriptor_wallet"])");
}

TEST_F(RpcAddressesTest, ARunningScanShowsItsReservedProgress)
{
    ASSERT_TRUE(wallet);
    EXPECT_TRUE(Call(&getwalletinfo, "[]")["scanning"].IsFalse());
    // Holds the reservation until the end of the test, so getwalletinfo reports an object where it
    // gave false just before. No blocks are scanned; the progress is set by hand.
    WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.TryReserve());
    wallet->m_scanning_progress.store(0.5);
    const UniValue scanning{Call(&getwalletinfo, "[]")["scanning"]};
    ASSERT_TRUE(scanning.IsObject());
    EXPECT_EQ(scanning.GetKeys(), (std::vector<std::string>{"duration", "progress"}));
    EXPECT_GE(scanning["duration"].GetInt<int64_t>(), 0);
    // An exact comparison works because 0.5 has an exact binary form.
    EXPECT_EQ(scanning["progress"].GetReal(), 0.5);
}

TEST_F(RpcAddressesTest, AFailedFlagWriteLeavesTheFlagUnset)
{
    ASSERT_TRUE(wallet);
    WalletFixture::SetWritesFail(*wallet, true);
    // The server answers an escaped runtime error with -1 and its text.
    try {
        // CallError would not do here: it catches UniValue, and this error is a
        // std::runtime_error.
        Call(&setwalletflag, "[\"avoid_reuse\"]");
        ADD_FAILURE() << "no error thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SetWalletFlagWithDB: writing wallet flags failed");
    }
    EXPECT_FALSE(Call(&getwalletinfo, "[]")["avoid_reuse"].GetBool());
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    WalletFixture::SetWritesFail(*wallet, false);
    // The same request succeeds once writes work, so the failed attempt left nothing that blocks a
    // retry.
    EXPECT_TRUE(Call(&setwalletflag, "[\"avoid_reuse\"]")["flag_state"].GetBool());
    EXPECT_TRUE(Call(&getwalletinfo, "[]")["avoid_reuse"].GetBool());
}

TEST_F(RpcAddressesTest, EachSideIsAskedWhetherItCanHandOutAddresses)
{
    // A blank wallet starts without key managers, so the one added below is the only source of
    // addresses.
    const std::shared_ptr<CWallet> receive_only{Create("r", CreateOptions(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK))};
    ASSERT_TRUE(receive_only);
    {
        std::vector<std::byte> seed(32, std::byte{0x31});
        CExtKey master;
        master.SetSeed(seed);
        std::lock_guard lock{receive_only->cs_wallet};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor("wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 10, 0};
        const auto added{receive_only->AddWalletDescriptor(desc, keys, "", /*internal=*/false)};
        ASSERT_TRUE(added) << util::ErrorString(added).original;
        // Adding the descriptor is not enough to serve getnewaddress; it must also be made active
        // for a type and a side. Only BECH32 on the receiving side is set, so both change
        // addresses and legacy ones stay unavailable.
        receive_only->ActivateScriptPubKeyMan(added->get().Id(), OutputType::BECH32, /*internal=*/false);
    }
    EXPECT_FALSE(receive_only->CanHandOutAddresses(/*internal=*/true));
    EXPECT_TRUE(receive_only->CanHandOutAddresses(/*internal=*/false));
    JSONRPCRequest request;
    request.uri = "/wallet/r";
    request.context = &context;
    request.params.SetArray();
    try {
        getrawchangeaddress().HandleRequest(request);
        ADD_FAILURE() << "no error thrown";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].GetInt<int>(), -4);
        EXPECT_EQ(error["message"].GetStr(), "Error: This wallet has no available keys");
    }
    // The request still has empty params, so the default type is used and the active manager can
    // serve it.
    EXPECT_TRUE(getnewaddress().HandleRequest(request).IsStr());
    // A type without an active receiving manager: the wallet core's text under -12.
    request.params.PushBack("");
    // The params are now ["", "legacy"]: an empty label, then the address type.
    request.params.PushBack("legacy");
    try {
        getnewaddress().HandleRequest(request);
        ADD_FAILURE() << "no error thrown";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].GetInt<int>(), -12);
        EXPECT_EQ(error["message"].GetStr(), "Error: No legacy addresses available.");
    }
}

TEST_F(RpcAddressesTest, AnImportedMultisigListsItsKeysInScriptOrder)
{
    ASSERT_TRUE(wallet);
    std::vector<std::string> secrets;
    std::vector<std::string> pubkeys;
    for (int i = 0; i < 3; ++i) {
        CKey key;
        key.MakeNewKey(/*compressed=*/true);
        secrets.push_back(EncodeSecret(key));
        const CPubKey pubkey{key.GetPubKey()};
        pubkeys.push_back(HexEncode(std::span<const uint8_t>{pubkey.data(), pubkey.size()}));
    }
    std::string address;
    {
        std::lock_guard lock{wallet->cs_wallet};
        FlatSigningProvider keys;
        std::string error;
        // multi keeps the keys in the order written, whereas sortedmulti would sort them. As the
        // keys are random, the comparison with pubkeys at the end depends on this.
        auto parsed{ParseDescriptor("wsh(multi(2," + secrets[0] + "," + secrets[1] + "," + secrets[2] + "))", keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        // Must come before the descriptor is moved into the WalletDescriptor below, which leaves
        // parsed.front() null. The descriptor has no wildcard, so position 0 gives its one script.
        ASSERT_TRUE(parsed.front()->Expand(0, keys, scripts, expanded));
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(scripts.front(), dest));
        address = EncodeDestination(dest);
        WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, 0};
        const auto added{wallet->AddWalletDescriptor(desc, keys, "", /*internal=*/false)};
        ASSERT_TRUE(added) << util::ErrorString(added).original;
    }
    const UniValue info{Call(&getaddressinfo, "[\"" + address + "\"]")};
    EXPECT_TRUE(info["ismine"].GetBool());
    EXPECT_EQ(info["script"].GetStr(), "multisig");
    EXPECT_EQ(info["sigsrequired"].GetInt<int>(), 2);
    // Stops the test on a wrong count, so the loop compares three entries that exist.
    ASSERT_EQ(info["pubkeys"].Size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(info["pubkeys"][i].GetStr(), pubkeys[i]);
}

} // namespace
} // namespace wallet
