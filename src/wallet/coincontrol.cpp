/*
 * Each query looks its outpoint up in one map through Find and turns a missing entry into an empty
 * answer, so callers cannot tell an unselected input from one whose field was never set.
 * SelectInput and SetInputWeight create the entry on first use, in either order.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <util/check.h>

namespace wallet {

CTxOut PreselectedInput::PrevOutput() const
{
    Assert(m_txout.has_value());
    return *m_txout;
}

CCoinControl::CCoinControl()
{
    m_avoid_partial_spends = globalArgs.GetOptionBoolOr("-avoidpartialspends", false);
}

// The pointer stays valid while other inputs are added, but not once this one is deselected.
const PreselectedInput* CCoinControl::Find(const COutPoint& outpoint) const
{
    const auto it{m_preselected.find(outpoint)};
    return it == m_preselected.end() ? nullptr : &it->second;
}

bool CCoinControl::IsExternalInput(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input && input->HasTxOut();
}

std::optional<CTxOut> CCoinControl::ExternalOutputOf(const COutPoint& outpoint) const
{
    if (!IsExternalInput(outpoint)) return std::nullopt;
    // The check above guarantees both a non-null entry and a set output, which PrevOutput asserts.
    return Find(outpoint)->PrevOutput();
}

PreselectedInput& CCoinControl::SelectInput(const COutPoint& outpoint)
{
    // An existing entry is reused, so a weight set earlier survives selection.
    PreselectedInput& input{m_preselected[outpoint]};
    // Selecting A, B, then A again leaves B at 1 and A at 2; position 0 stays unused.
    input.SetPosition(m_next_position++);
    return input;
}

void CCoinControl::SetInputWeight(const COutPoint& outpoint, int64_t weight)
{
    m_preselected[outpoint].SetWeight(weight);
}

std::optional<int64_t> CCoinControl::InputWeightOf(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->Weight() : std::nullopt;
}

std::optional<uint32_t> CCoinControl::SequenceOf(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->SequenceNumber() : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>> CCoinControl::ScriptsOf(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    if (!input) return {std::nullopt, std::nullopt};
    return input->UnlockingData();
}

std::optional<unsigned int> CCoinControl::PositionOf(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->Position() : std::nullopt;
}

std::vector<COutPoint> CCoinControl::SelectedInputs() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_preselected.size());
    for (const auto& [outpoint, input] : m_preselected) outpoints.push_back(outpoint);
    return outpoints;
}

} // namespace wallet
