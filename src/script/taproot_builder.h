// Taproot script trees: TaprootBuilder builds a tree from leaves given depth-first with their depths
// and yields the output key, control blocks and leaf tuples; TaprootSpendInfo is what a spender needs;
// ReconstructTaprootTree rebuilds the leaf list from spend data. Used by descriptors, signing
// providers, signing and PSBT. Plain values owned by one thread at a time; functions keep no state.
#ifndef ZELTAR_SCRIPT_TAPROOT_BUILDER_H
#define ZELTAR_SCRIPT_TAPROOT_BUILDER_H

#include <addresstype.h>
#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/** Orders byte strings shorter first, then bytewise: the order of a leaf script's control blocks. */
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** What a signer needs to spend a taproot output by its key or by one of its scripts. */
struct TaprootSpendInfo {
    /** All zero when absent. */
    XOnlyPubKey internal_key;
    /** All zero when there is no script tree or it is unknown. */
    uint256 merkle_root;
    /** (script, leaf version) to every control block known for it. */
    std::map<std::pair<std::vector<unsigned char>, int>, std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>> scripts;

    /** Takes the other's key and root only where ours are zero; unites the control blocks. */
    void Merge(TaprootSpendInfo other);
};

class TaprootBuilder
{
public:
    struct TrackedLeaf {
        std::vector<unsigned char> script;
        int leaf_version;
        /** Sibling hashes from the leaf upward, its own sibling first. */
        std::vector<uint256> merkle_branch;
    };

    /** (depth, leaf version, script) per tracked leaf. */
    using LeafTuple = std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>;

    bool IsValid() const { return m_valid; }
    /** Valid, and either no scripts or exactly one root node. */
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    /** Some leaf or hidden branch was added: the output has a script tree, not only a key path. */
    bool HasScripts() const { return !m_branch.empty(); }

    /** Whether leaves at these depths, in this order, would make a complete tree. */
    static bool ValidDepths(const std::vector<int>& depths);

    /**
     * Leaf version outside TAPROOT_LEAF_MASK or depth outside 0..128 stops the program (callers
     * check first). Depths out of depth-first order make the builder invalid for good.
     */
    TaprootBuilder& AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    /** A subtree known only by its hash; same rules as AddLeaf. */
    TaprootBuilder& AddHiddenBranch(int depth, std::span<const unsigned char> hash);
    /** Precondition IsComplete; the key must be tweakable. */
    TaprootBuilder& FinishWithInternalKey(const XOnlyPubKey& internal_key);
    /** The same for a key that may not be: false, leaving the builder unfinished, when it is not. */
    bool TryFinishWithInternalKey(const XOnlyPubKey& internal_key);

    WitnessV1Taproot GetOutputKey() const { return WitnessV1Taproot{m_output_key}; }
    /** Preconditions IsComplete and finished. */
    TaprootSpendInfo MakeSpendInfo() const;
    /** Precondition IsComplete. Fed back to AddLeaf in this order they give the same merkle root. */
    std::vector<LeafTuple> GetLeafTuples() const;

private:
    struct BranchNode {
        uint256 hash;
        /** Tracked leaves below this node; a later (right-hand) subtree's leaves come first. */
        std::vector<TrackedLeaf> leaves;
    };

    static BranchNode CombineNodes(BranchNode a, BranchNode b);
    void InsertNode(BranchNode&& node, int depth);

    bool m_valid{true};
    /** Entry d: the finished subtree waiting at depth d for its sibling. */
    std::vector<std::optional<BranchNode>> m_branch;
    XOnlyPubKey m_internal_key;
    XOnlyPubKey m_output_key;
    bool m_parity{false};
};

/** (depth, script, leaf version) of every leaf of the tree the spend data describes. */
using TaprootLeafList = std::vector<std::tuple<int, std::vector<unsigned char>, int>>;

/**
 * The whole tree's leaves in depth-first order, or none when the spend data does not match
 * output_key or does not cover the tree. Malformed control blocks are skipped. Walks without recursion.
 */
std::optional<TaprootLeafList> ReconstructTaprootTree(const TaprootSpendInfo& spenddata, const XOnlyPubKey& output_key);

#endif // ZELTAR_SCRIPT_TAPROOT_BUILDER_H
