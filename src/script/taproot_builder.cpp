/*
 * Builds a taproot script tree from nodes given in depth-first order, tweaks an internal key with
 * its root and derives the control blocks; ReconstructTaprootTree goes the other way, from control
 * blocks back to leaves and depths. While building, m_branch[d] holds a finished subtree at depth
 * d that waits for its sibling, and a non-empty tree is complete once all has folded into slot 0.
 * Nodes are added first, then a finish call sets the keys, then MakeSpendInfo can run. A bad order
 * of depths clears m_valid, after which further additions do nothing.
 */
#include <script/taproot_builder.h>

#include <script/interpreter.h>
#include <util/check.h>

#include <algorithm>

namespace {

bool IsZero(const uint256& hash) { return hash.IsNull(); }

} // namespace

// Fills gaps only: a key or root we already hold stays, while the control blocks of a script known
// to both sides are joined.
void TaprootSpendInfo::Merge(TaprootSpendInfo other)
{
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (IsZero(merkle_root) && !IsZero(other.merkle_root)) merkle_root = other.merkle_root;
    for (auto& [key, blocks] : other.scripts) {
        scripts[key].merge(blocks);
    }
}

// Each tracked leaf gains the hash of the subtree beside it, so merkle_branch runs from the leaf
// towards the root, the order a control block needs. TapBranchHash sorts its inputs, so swapping a
// and b changes the order of the leaves but not the hash.
TaprootBuilder::BranchNode TaprootBuilder::CombineNodes(BranchNode a, BranchNode b)
{
    BranchNode ret;
    for (auto& leaf : a.leaves) leaf.merkle_branch.push_back(b.hash);
    for (auto& leaf : b.leaves) leaf.merkle_branch.push_back(a.hash);
    ret.hash = TapBranchHash(a.hash, b.hash);
    ret.leaves = std::move(a.leaves);
    ret.leaves.reserve(ret.leaves.size() + b.leaves.size());
    std::move(b.leaves.begin(), b.leaves.end(), std::back_inserter(ret.leaves));
    return ret;
}

void TaprootBuilder::InsertNode(BranchNode&& node, int depth)
{
    Assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    // A shallower node while a deeper subtree is still open is not depth-first order.
    if (static_cast<size_t>(depth) + 1 < m_branch.size()) {
        m_valid = false;
        return;
    }
    // Works like a carry in addition. For depths 1, 2, 2 the third node joins the one in slot 2,
    // the pair joins the one in slot 1, and the root lands in slot 0. m_valid is tested first
    // because depth is -1 after two nodes met at the root.
    while (m_valid && m_branch.size() > static_cast<size_t>(depth) && m_branch[depth].has_value()) {
        node = CombineNodes(std::move(node), std::move(*m_branch[depth]));
        m_branch.pop_back();
        if (depth == 0) m_valid = false; // two nodes at the root level
        --depth;
    }
    if (m_valid) {
        if (m_branch.size() <= static_cast<size_t>(depth)) m_branch.resize(depth + 1);
        Assert(!m_branch[depth].has_value());
        m_branch[depth] = std::move(node);
    }
}

// Replays InsertNode with flags in place of hashes. {1, 2, 2} and an empty list pass; {0, 0} has
// two roots, {1} lacks a sibling, and {1, 2, 1} returns to depth 1 while depth 2 is still open.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    std::vector<bool> waiting;
    for (int depth : depths) {
        if (depth < 0 || static_cast<size_t>(depth) > TAPROOT_CONTROL_MAX_NODE_COUNT) return false;
        if (static_cast<size_t>(depth) + 1 < waiting.size()) return false;
        while (waiting.size() > static_cast<size_t>(depth) && waiting[depth]) {
            waiting.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (waiting.size() <= static_cast<size_t>(depth)) waiting.resize(depth + 1);
        Assert(!waiting[depth]);
        waiting[depth] = true;
    }
    return waiting.empty() || (waiting.size() == 1 && waiting[0]);
}

TaprootBuilder& TaprootBuilder::AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    // The low bit of a control block's first byte carries the output key's parity, so a leaf
    // version must leave it clear.
    Assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    Assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    if (!m_valid) return *this;
    BranchNode node;
    node.hash = TapLeafHash(static_cast<uint8_t>(leaf_version), script);
    // An untracked leaf still counts towards the root but gets no control block and no tuple.
    if (track) node.leaves.push_back(TrackedLeaf{{script.begin(), script.end()}, leaf_version, {}});
    InsertNode(std::move(node), depth);
    return *this;
}

// Only the subtree's hash is known, so no leaves are recorded for it; its siblings still get the
// hash in their paths.
TaprootBuilder& TaprootBuilder::AddHiddenBranch(int depth, std::span<const unsigned char> hash)
{
    Assert(depth >= 0 && static_cast<size_t>(depth) <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    Assert(hash.size() == 32);
    if (!m_valid) return *this;
    BranchNode node;
    std::copy(hash.begin(), hash.end(), node.hash.begin());
    InsertNode(std::move(node), depth);
    return *this;
}

TaprootBuilder& TaprootBuilder::FinishWithInternalKey(const XOnlyPubKey& internal_key)
{
    // The work is done inside the Assert, so this relies on Assert evaluating its argument in
    // every build.
    Assert(TryFinishWithInternalKey(internal_key));
    return *this;
}

bool TaprootBuilder::TryFinishWithInternalKey(const XOnlyPubKey& internal_key)
{
    Assert(IsComplete());
    // A null pointer means no script tree: the tweak then commits to the internal key alone.
    const uint256* root{m_branch.empty() ? nullptr : &m_branch[0]->hash};
    const auto tweaked{internal_key.CreateTapTweak(root)};
    // The members are written after this test, so a failed tweak leaves the builder as it was.
    if (!tweaked) return false;
    m_internal_key = internal_key;
    std::tie(m_output_key, m_parity) = *tweaked;
    return true;
}

TaprootSpendInfo TaprootBuilder::MakeSpendInfo() const
{
    Assert(IsComplete());
    Assert(m_output_key.IsFullyValid());
    TaprootSpendInfo info;
    info.internal_key = m_internal_key;
    if (m_branch.empty()) return info;
    info.merkle_root = m_branch[0]->hash;
    for (const auto& leaf : m_branch[0]->leaves) {
        std::vector<unsigned char> control;
        // 33 bytes plus 32 per level: a leaf at depth 2 gets 97. With leaf version 0xc0 and odd
        // parity the first byte becomes 0xc1.
        control.resize(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
        control[0] = static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0));
        std::copy(m_internal_key.begin(), m_internal_key.end(), control.begin() + 1);
        auto out{control.begin() + TAPROOT_CONTROL_BASE_SIZE};
        for (const auto& hash : leaf.merkle_branch) out = std::copy(hash.begin(), hash.end(), out);
        // The same script at two places in the tree yields two control blocks under one key; equal
        // blocks collapse into one.
        info.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control));
    }
    return info;
}

std::vector<TaprootBuilder::LeafTuple> TaprootBuilder::GetLeafTuples() const
{
    Assert(IsComplete());
    std::vector<LeafTuple> tuples;
    if (m_branch.empty()) return tuples;
    tuples.reserve(m_branch[0]->leaves.size());
    for (const auto& leaf : m_branch[0]->leaves) {
        Assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        // The path length is the leaf's depth. Later leaves come first, since InsertNode passes
        // the new node as a: A then B at depth 1 are listed as B, A.
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version), leaf.script);
    }
    return tuples;
}

namespace {

/** One node of the tree being rebuilt; children by index into the node list, -1 for none. */
struct WorkNode {
    // Null until a control block reveals it.
    uint256 hash;
    int child[2]{-1, -1};
    const std::pair<std::vector<unsigned char>, int>* leaf{nullptr};
    // Set once the node is known to be a leaf or, with inner, a branch; a node known just by its
    // hash stays unexplored.
    bool explored{false};
    bool inner{false};
    // Used by the final walk: this subtree's leaves have been emitted.
    bool done{false};
};

bool ControlBlockUsable(const std::vector<unsigned char>& control, int leaf_version)
{
    if (leaf_version < 0 || leaf_version > 255 || (leaf_version & 1) != 0) return false;
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE) return false;
    if ((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) return false;
    return (control[0] & TAPROOT_LEAF_MASK) == leaf_version;
}

} // namespace

std::optional<TaprootLeafList> ReconstructTaprootTree(const TaprootSpendInfo& spenddata, const XOnlyPubKey& output_key)
{
    const bool has_root{!spenddata.merkle_root.IsNull()};
    const auto tweaked{spenddata.internal_key.CreateTapTweak(has_root ? &spenddata.merkle_root : nullptr)};
    // The spend data must lead to this very output key before its tree is believed. An empty list
    // means a key-only output, nullopt a failure.
    if (!tweaked || tweaked->first != output_key) return std::nullopt;
    if (!has_root) return TaprootLeafList{};

    std::vector<WorkNode> nodes(1);
    nodes[0].hash = spenddata.merkle_root;
    for (const auto& entry : spenddata.scripts) {
        const auto& [script, leaf_version] = entry.first;
        for (const auto& control : entry.second) {
            // Unusable blocks are skipped, not fatal; if a leaf is lost that way, the final walk
            // meets an unexplored node and fails.
            if (!ControlBlockUsable(control, leaf_version)) continue;
            const uint256 leaf_hash{TapLeafHash(static_cast<uint8_t>(leaf_version), script)};
            if (ControlBlockMerkleRoot(control, leaf_hash) != spenddata.merkle_root) continue;
            const size_t levels{(control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE};
            int at{0};
            for (size_t depth = 0; depth < levels; ++depth) {
                if (nodes[at].explored && !nodes[at].inner) return std::nullopt;
                uint256 partner;
                // Control blocks list hashes from the leaf up while this walk goes down from the
                // root, so it reads from the end: with 2 levels, depth 0 takes the second hash.
                const auto pos{control.begin() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (levels - 1 - depth)};
                std::copy(pos, pos + TAPROOT_CONTROL_NODE_SIZE, partner.begin());
                if (nodes[at].child[0] >= 0) {
                    int next{-1};
                    for (int i = 0; i < 2; ++i) {
                        WorkNode& mine{nodes[nodes[at].child[i]]};
                        const WorkNode& other{nodes[nodes[at].child[1 - i]]};
                        // Finds the child that is the partner, then descends into the other. A
                        // child without a hash may take the partner's, unless its sibling already
                        // has that hash and so is the partner itself.
                        if (mine.hash == partner || (mine.hash.IsNull() && other.hash != partner)) {
                            mine.hash = partner;
                            next = nodes[at].child[1 - i];
                            break;
                        }
                    }
                    if (next < 0) return std::nullopt;
                    at = next;
                } else {
                    nodes[at].explored = true;
                    nodes[at].inner = true;
                    const int first{static_cast<int>(nodes.size())};
                    // Growing the vector can move its elements, so nodes are reached by index here
                    // and no reference is kept across it.
                    nodes.resize(nodes.size() + 2);
                    nodes[at].child[0] = first;
                    nodes[at].child[1] = first + 1;
                    nodes[first + 1].hash = partner;
                    at = first;
                }
            }
            // A leaf cannot sit where another control block has shown a branch.
            if (nodes[at].child[0] >= 0) return std::nullopt;
            nodes[at].explored = true;
            nodes[at].inner = false;
            nodes[at].leaf = &entry.first;
            nodes[at].hash = leaf_hash;
        }
    }

    TaprootLeafList result;
    std::vector<int> stack{0};
    while (!stack.empty()) {
        WorkNode& node{nodes[stack.back()]};
        // Some subtree is known by its hash alone, so the full tree cannot be given.
        if (!node.explored) return std::nullopt;
        if (!node.inner) {
            result.emplace_back(static_cast<int>(stack.size()) - 1, node.leaf->first, node.leaf->second);
            node.done = true;
            stack.pop_back();
            continue;
        }
        WorkNode& first{nodes[node.child[0]]};
        WorkNode& second{nodes[node.child[1]]};
        if (first.done && !second.done && !second.explored && !second.hash.IsNull() &&
            TapBranchHash(second.hash, second.hash) == node.hash) {
            // Identical subtrees: every control block matched the first, so emit it once more.
            first.done = false;
            second.done = true;
        } else if (first.done && second.done) {
            // Cleared so that a parent with two identical subtrees can walk this one a second
            // time.
            first.done = false;
            second.done = false;
            node.done = true;
            stack.pop_back();
        } else {
            stack.push_back(first.done ? node.child[1] : node.child[0]);
        }
    }
    return result;
}
