// The descriptor of a miniscript expression inside wsh() or a tr() leaf. Its tree's keys are
// indexes into the descriptor's own key expressions. Immutable after construction.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_MINISCRIPT_H
#define ZELTAR_SCRIPT_DESCRIPTOR_MINISCRIPT_H

#include <script/descriptor_impl.h>
#include <script/miniscript.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class MiniscriptDescriptor final : public DescriptorImpl
{
public:
    /** Key index i of node stands for providers[i]. Records the unsafe older() values as warnings. */
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::Node<uint32_t> node);

    bool IsSolvable() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_node.ScriptSize()); }
    std::optional<int64_t> MaxSatisfactionSize(bool) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override;
    bool ToStringHelper(const SigningProvider* provider, std::string& out, TextKind type, const DescriptorCache* cache = nullptr) const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

    const miniscript::Node<uint32_t>& Root() const { return m_node; }

private:
    const miniscript::Node<uint32_t> m_node;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_MINISCRIPT_H
