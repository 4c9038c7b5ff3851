#include <psbt.h>

#include <util/check.h>

#include <algorithm>

bool PSBTOutput::IsNull() const { return redeem_script.empty() && witness_script.empty() && hd_keypaths.empty() && unknown.empty(); }

PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx{tx_in}, inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

bool PartiallySignedTransaction::IsNull() const { return !tx && inputs.empty() && outputs.empty() && unknown.empty(); }

uint32_t PartiallySignedTransaction::GetVersion() const { return version.value_or(0); }

bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PSBTInput& psbtin)
{
    CMutableTransaction& mtx{*Assert(tx)};
    // The witness is not part of an input's identity.
    const bool known{std::any_of(mtx.vin.begin(), mtx.vin.end(), [&txin](const CTxIn& in) {
        return in.prevout == txin.prevout && in.scriptSig == txin.scriptSig && in.nSequence == txin.nSequence;
    })};
    if (known) return false;
    mtx.vin.push_back(txin);
    psbtin.partial_sigs.clear();
    psbtin.final_script_sig.clear();
    psbtin.final_script_witness.SetNull();
    inputs.push_back(psbtin);
    return true;
}

bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PSBTOutput& psbtout)
{
    Assert(tx)->vout.push_back(txout);
    outputs.push_back(psbtout);
    return true;
}

std::string PSBTRoleName(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    Assert(false);
    return {};
}

size_t CountPSBTUnsignedInputs(const PartiallySignedTransaction& psbt)
{
    return static_cast<size_t>(std::count_if(psbt.inputs.begin(), psbt.inputs.end(), [](const PSBTInput& input) { return !input.IsSigned(); }));
}
