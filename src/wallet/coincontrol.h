// The caller's choices for one spend, carried into transaction building, coin selection and the
// fee rules: change, which outputs may be used, fees, version, lock time, weight cap and the
// pre-selected inputs with what the caller knows of each. A plain value, made per spend and copied
// freely; it holds no lock and no wallet.
#ifndef ZELTAR_WALLET_COINCONTROL_H
#define ZELTAR_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/fees.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

/** What the caller states about one pre-selected input; every field absent until set. */
class PreselectedInput
{
public:
    void SetPrevOutput(const CTxOut& txout) { m_txout = txout; }
    /** Only for an input whose previous output was set. */
    CTxOut PrevOutput() const;
    bool HasTxOut() const { return m_txout.has_value(); }

    void SetWeight(int64_t weight) { m_weight = weight; }
    std::optional<int64_t> Weight() const { return m_weight; }

    void SetSequenceNumber(uint32_t sequence) { m_sequence = sequence; }
    std::optional<uint32_t> SequenceNumber() const { return m_sequence; }

    void SetScriptSig(const CScript& script_sig) { m_script_sig = script_sig; }
    void SetWitness(const CScriptWitness& witness) { m_witness = witness; }
    bool HasUnlockingData() const { return m_script_sig.has_value() || m_witness.has_value(); }
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> UnlockingData() const { return {m_script_sig, m_witness}; }

    void SetPosition(unsigned int position) { m_position = position; }
    std::optional<unsigned int> Position() const { return m_position; }

private:
    /** Set for an input from outside the wallet. */
    std::optional<CTxOut> m_txout;
    std::optional<int64_t> m_weight;
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_witness;
    /** Order of selection; absent for an input that entered through its weight alone. */
    std::optional<unsigned int> m_position;
};

class CCoinControl
{
public:
    /** The no-destination: a change destination is generated. */
    CTxDestination m_change_dest;
    /** Not used when m_change_dest is set. */
    std::optional<OutputType> m_change_type;
    bool m_include_unsafe{false};
    /** False: only the pre-selected inputs are spent. */
    bool m_add_inputs{true};
    /** The rate applies as given, not raised to the wallet's required minimum. */
    bool m_override_fee_rate{false};
    std::optional<CFeeRate> m_fee_rate;
    /** Absent: the wallet's own target. */
    std::optional<unsigned int> m_conf_target;
    /** Absent: the wallet's default. */
    std::optional<bool> m_replaceable;
    /** Whole destination groups or none of them; defaults to -avoidpartialspends. */
    bool m_avoid_partial_spends{false};
    bool m_avoid_reuse{false};
    FeeEstimateMode m_estimate_mode{FeeEstimateMode::UNSET};
    int m_min_conf{0};
    int m_max_conf{9999999};
    /** Lets the builder size and solve inputs the wallet cannot solve itself. */
    FlatSigningProvider m_solving_provider;
    uint32_t m_version{2};
    std::optional<uint32_t> m_locktime;
    std::optional<int> m_max_tx_weight;

    /** Reads -avoidpartialspends from the process-wide options. */
    CCoinControl();

    bool HasSelectedInputs() const { return !m_preselected.empty(); }
    bool IsInputSelected(const COutPoint& outpoint) const { return m_preselected.contains(outpoint); }
    bool IsExternalInput(const COutPoint& outpoint) const;
    std::optional<CTxOut> ExternalOutputOf(const COutPoint& outpoint) const;
    /** Gives the input the next position, also when it was selected before (it moves to the end). */
    PreselectedInput& SelectInput(const COutPoint& outpoint);
    /** Selects the input if needed, without giving it a position. */
    void SetInputWeight(const COutPoint& outpoint, int64_t weight);
    std::optional<int64_t> InputWeightOf(const COutPoint& outpoint) const;
    std::optional<uint32_t> SequenceOf(const COutPoint& outpoint) const;
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> ScriptsOf(const COutPoint& outpoint) const;
    /** Transaction building orders the pre-selected inputs by it. */
    std::optional<unsigned int> PositionOf(const COutPoint& outpoint) const;
    /** In outpoint order, not selection order. */
    std::vector<COutPoint> SelectedInputs() const;
    void DeselectInput(const COutPoint& outpoint) { m_preselected.erase(outpoint); }
    void DeselectAll() { m_preselected.clear(); }

private:
    const PreselectedInput* Find(const COutPoint& outpoint) const;

    std::map<COutPoint, PreselectedInput> m_preselected;
    /** Never lowered by deselection, so later positions stay above all earlier ones. */
    unsigned int m_next_position{0};
};

} // namespace wallet

#endif // ZELTAR_WALLET_COINCONTROL_H
