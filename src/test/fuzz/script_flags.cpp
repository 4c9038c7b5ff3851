// Script verification of one input of a transaction against the output it spends, under a set of
// verification flags and under that set less each flag: every flag only adds rules, so an input
// valid under more flags is valid under fewer.
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <ios>
#include <vector>

namespace {

constexpr script_verify_flags ALL_FLAGS{(script_verify_flags{1} << 21) - 1};

/** The verifier's own preconditions: CLEANSTACK needs WITNESS, WITNESS needs P2SH. */
script_verify_flags Consistent(script_verify_flags flags, bool dropping_p2sh_or_witness)
{
    if (dropping_p2sh_or_witness) {
        if (!(flags & SCRIPT_VERIFY_P2SH)) flags &= ~SCRIPT_VERIFY_WITNESS;
        if (!(flags & SCRIPT_VERIFY_WITNESS)) flags &= ~SCRIPT_VERIFY_CLEANSTACK;
        return flags;
    }
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    return flags;
}

} // namespace

// The input: the flags (4 bytes), the input index (1 byte), the transaction, then the outputs it spends.
FUZZ_TARGET_SETUP(script_verify_flags, fuzz::SetupMain)
{
    DataStream stream{input};
    uint32_t raw_flags{0};
    uint8_t index{0};
    CMutableTransaction mtx;
    std::vector<CTxOut> spent;
    try {
        stream >> raw_flags >> index >> TX_SER_WITH_WITNESS(mtx);
        if (mtx.vin.empty()) return;
        spent.resize(mtx.vin.size());
        for (CTxOut& out : spent) stream >> out;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const CTransaction tx{mtx};
    const uint32_t n_in{index % static_cast<uint32_t>(tx.vin.size())};
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent});
    const TransactionSignatureChecker checker{&tx, n_in, spent[n_in].nValue, txdata, MissingDataBehavior::FAIL_CHECK};
    const auto verify{[&](script_verify_flags flags) {
        ScriptError_t serror{SCRIPT_ERR_OK};
        const bool valid{VerifyScript(tx.vin[n_in].scriptSig, spent[n_in].scriptPubKey, &tx.vin[n_in].scriptWitness, flags, checker, &serror)};
        FUZZ_CHECK(valid == (serror == SCRIPT_ERR_OK));
        return valid;
    }};

    const script_verify_flags flags{Consistent(raw_flags & ALL_FLAGS, false)};
    if (!verify(flags)) return;
    for (int bit = 0; bit < 21; ++bit) {
        const script_verify_flags one{script_verify_flags{1} << bit};
        if (!(flags & one)) continue;
        const script_verify_flags fewer{Consistent(flags & ~one, one == SCRIPT_VERIFY_P2SH || one == SCRIPT_VERIFY_WITNESS)};
        FUZZ_CHECK(verify(fewer));
    }
}
