// Shared pieces of the raw-transaction helper tests: JSON from text, fixed keys with their
// addresses on the selected network, and an outpoint text. Test-only.
#ifndef ZELTAR_TEST_RPC_RAWTRANSACTION_TEST_UTIL_H
#define ZELTAR_TEST_RPC_RAWTRANSACTION_TEST_UTIL_H

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <test/script/signing_test_util.h>
#include <test/util/json_text.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>

/** "code: message" of a thrown RPC error, "exception: " and the text of any other, or "ok". */
template <typename F>
std::string Outcome(F&& call)
{
    try {
        call();
    } catch (const UniValue& error) {
        return error["code"].Write() + ": " + error["message"].GetStr();
    } catch (const std::exception& e) {
        return std::string{"exception: "} + e.what();
    }
    return "ok";
}

/** A transaction id text of 64 equal digits. */
inline std::string TxidText(char digit = 'a')
{
    return std::string(64, digit);
}

/** Regtest addresses of fixed keys, chosen once the fixture has selected the network. */
class RawTransactionTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    static std::string WitnessKeyAddress(unsigned char fill) { return EncodeDestination(WitnessV0KeyHash{FixedKey(fill).GetPubKey()}); }
    static std::string KeyHashAddress(unsigned char fill) { return EncodeDestination(PKHash{FixedKey(fill).GetPubKey()}); }
};

#endif // ZELTAR_TEST_RPC_RAWTRANSACTION_TEST_UTIL_H
