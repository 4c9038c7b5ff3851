/*
 * Produces the descriptor texts of listing entries and remembers them, so that entries with a
 * common manager or script can share the work. Parent texts are cached per descriptor manager in
 * the object itself. Inferred texts go to the script's first manager when that is a descriptor
 * manager, and to the object's own map otherwise.
 */
#include <wallet/rpc/listing_texts.h>

#include <script/descriptor.h>
#include <script/descriptor_inference.h>
#include <script/signingprovider.h>
#include <univalue.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <memory>

namespace wallet {

void ListingTexts::PushParentDescriptors(const CScript& script, UniValue& entry)
{
    UniValue parent_descs{UniValue::VARR};
    for (const ScriptPubKeyMan* manager : m_wallet.ScriptPubKeyMansForScript(script)) {
        const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        if (!desc_manager) continue;
        // An absent text is cached as well: the new slot starts out empty, and added is true for
        // the first script of a manager only, so a manager without a text is not asked again.
        const auto [text, added]{m_parent_texts.try_emplace(desc_manager)};
        if (added) text->second = ParentDescriptorText(m_wallet, desc_manager->GetWalletDescriptor());
        if (text->second) parent_descs.PushBack(*text->second);
    }
    entry.SetKeyValue("parent_descs", std::move(parent_descs));
}

std::optional<std::string> ListingTexts::InferredDescriptor(const CScript& script)
{
    const DescriptorScriptPubKeyMan* keeper{nullptr};
    if (const auto it{m_wallet.m_managers_by_script.find(script)}; it != m_wallet.m_managers_by_script.end() && !it->second.empty()) {
        keeper = dynamic_cast<const DescriptorScriptPubKeyMan*>(it->second.front());
    }
    if (keeper) {
        if (std::optional<std::string> kept{keeper->KeptInferredDescriptor(script)}) return kept;
    } else if (const auto found{m_inferred_texts.find(script)}; found != m_inferred_texts.end()) {
        return found->second;
    }
    std::optional<std::string> text;
    if (const std::unique_ptr<SigningProvider> provider{m_wallet.SolvingDataForScript(script)}) {
        text = InferDescriptor(script, *provider)->ToString();
    }
    // Without solving data the manager is handed nothing, while the map in the other branch
    // records the absence too.
    if (keeper) {
        if (text) keeper->KeepInferredDescriptor(script, *text);
    } else {
        m_inferred_texts.emplace(script, text);
    }
    return text;
}

} // namespace wallet
