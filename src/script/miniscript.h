// The miniscript expression tree miniscript::Node<Key>: the type, script length and resource
// records cached at construction, validity and sanity predicates, the duplicate-key pass and
// satisfaction (ProduceInput). Whole-tree operations, destruction included, use work lists, never
// recursion. Used by descriptors, signing and size estimates. A node owns its subtree and is
// immutable after construction except for dup_keys; one thread at a time per tree.
#ifndef ZELTAR_SCRIPT_MINISCRIPT_H
#define ZELTAR_SCRIPT_MINISCRIPT_H

#include <script/miniscript_resources.h>
#include <script/miniscript_satisfaction.h>
#include <script/miniscript_type.h>
#include <crypto/hex_base.h>
#include <script/script.h>
#include <util/check.h>
#include <util/string.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace miniscript {

/** The state of tree evaluations that need none. */
struct DummyState {
};

// A node stores its own shape plus figures that cover its whole subtree. Children are handed over
// finished, so the private constructor works out the figures from the children's caches, and the
// limits and predicates then read them without walking the tree. Evaluations run through
// TreeEvalMaybe; ToScript, ToString and the destructor keep work lists of their own. Writing to a
// public shape field of a built node would leave its caches, and those of the nodes above it, out
// of step. DuplicateKeyCheck has to run before the sanity predicates can hold.
template <typename Key>
class Node
{
public:
    // The tree's shape, read by printers, encoders and walks. Written only by the constructors:
    // every cached figure below is derived from them.
    Fragment fragment;
    /** Lock value of OLDER/AFTER, threshold of THRESH/MULTI/MULTI_A, else 0. */
    uint32_t k;
    // The node's own keys only; keys further down are reached through subs. PK_K and PK_H use
    // keys[0]. MULTI and MULTI_A write the keys to the script in this order, so reordering them
    // changes the script.
    std::vector<Key> keys;
    /** The hash of the four hash fragments, else empty. */
    std::vector<unsigned char> data;
    // Children in argument order, owned by value. ANDOR keeps X, Y, Z here although its script
    // holds Z before Y.
    std::vector<Node> subs;
    // Selects between the P2WSH and Tapscript rules: element sizes, multisig form, script length
    // and which limits apply.
    MiniscriptContext ms_ctx;

    // Each public constructor takes one kind of payload and leaves the others empty. All of them
    // delegate to the private constructor, so no node exists whose arguments were not checked or
    // whose caches were not filled.
    Node(MiniscriptContext ctx, Fragment nt, uint32_t val = 0) : Node(ctx, nt, {}, {}, {}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Key> key, uint32_t val = 0)
        : Node(ctx, nt, {}, std::move(key), {}, val) {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg, uint32_t val = 0)
        : Node(ctx, nt, {}, {}, std::move(arg), val) {}
    // Node has no copy constructor, so the vector of children has to be moved in; the caller's
    // children then belong to this node.
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), {}, {}, val) {}

    // Copies go through Clone (a deep copy without recursion); moves only transfer ownership.
    // Old subtrees are freed by the destructor's work list, so assignment never recurses either.
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Moving empties the source's vectors but leaves its fragment, k and cached figures as they
    // were. A moved-from node no longer describes an expression and should only be destroyed or
    // assigned to.
    Node(Node&&) noexcept = default;
    Node& operator=(Node&& other) noexcept
    {
        if (this == &other) return *this;
        // other may lie inside this node's own subtree: take it out before that subtree goes.
        Node taken{std::move(other)};
        // Keeps the previous children alive until every field has been replaced. If other was
        // among them, its content is already in taken, and only an emptied node is freed here on
        // return.
        std::vector<Node> old_subs{std::move(subs)};
        fragment = taken.fragment;
        k = taken.k;
        keys = std::move(taken.keys);
        data = std::move(taken.data);
        subs = std::move(taken.subs);
        ms_ctx = taken.ms_ctx;
        // The caches travel with the shape and need no new calculation, since they depend on
        // nothing outside the subtree. The caches of a node above this one are not touched:
        // assigning to a child inside a larger tree leaves them as they were.
        ops_info = taken.ops_info;
        stack_info = taken.stack_info;
        witness_info = taken.witness_info;
        node_type = taken.node_type;
        script_len = taken.script_len;
        dup_keys = taken.dup_keys;
        return *this;
    }

    /** Frees the subtree level by level; no node is destroyed while it still owns children. */
    ~Node()
    {
        // Leaves and moved-from nodes stop here without allocating. The nodes freed by the loop
        // below also stop here, because their children have already been moved out; this is what
        // keeps destruction flat.
        if (subs.empty()) return;
        std::vector<std::vector<Node>> work;
        work.push_back(std::move(subs));
        while (!work.empty()) {
            // Destroyed at the end of each turn, after its nodes have handed their children to
            // work. For a chain of wrappers, work holds one vector at a time, however long the
            // chain is.
            std::vector<Node> level = std::move(work.back());
            work.pop_back();
            for (Node& node : level) {
                if (!node.subs.empty()) work.push_back(std::move(node.subs));
            }
        }
    }

    // Computed at construction, so IsWellTyped can test the length, and ToScript reserve it,
    // without writing the script.
    size_t ScriptSize() const { return script_len; }
    // Type{} marks an expression whose parts do not fit together. Callers should look at
    // IsWellTyped before they rely on the other figures.
    Type NodeType() const { return node_type; }
    MiniscriptContext Context() const { return ms_ctx; }
    const internal::OpsInfo& GetOpsInfo() const { return ops_info; }
    const internal::StackInfo& GetStackInfo() const { return stack_info; }
    const internal::WitnessInfo& GetWitnessInfo() const { return witness_info; }
    /** Unset until DuplicateKeyCheck has run on a tree holding this node. */
    std::optional<bool> HasDuplicateKeys() const { return dup_keys; }

    // Counts the opcodes of both sides of a branch, whichever one runs: or_i adds the counts of
    // both children.
    uint32_t StaticOps() const { return ops_info.count; }
    /** Non-push opcodes plus executed multisig keys of the worst satisfaction; absent without one. */
    std::optional<uint32_t> MaxOps() const
    {
        // valid is unset when there is no way to satisfy the node, as for CONST_0. Absent
        // therefore means "no satisfaction", not "zero opcodes".
        if (!ops_info.sat.valid) return {};
        // A 2-of-3 multi has count 1 and sat 3, the keys that OP_CHECKMULTISIG adds when it runs:
        // 1 + 3 = 4.
        return ops_info.count + ops_info.sat.value;
    }
    /** Stack elements of the largest satisfaction (without the script); absent without one. */
    std::optional<uint32_t> MaxStackElems() const
    {
        if (!stack_info.sat.valid) return {};
        // netdiff is what the script takes off the stack, net of what it leaves, so the result
        // element is added back to get the inputs. A 2-of-3 multi has netdiff 2 and one result: 3
        // inputs, namely the extra element and two signatures.
        return static_cast<uint32_t>(stack_info.sat.netdiff + ResultElems());
    }
    /** Highest stack during execution of a satisfaction; absent without one. */
    std::optional<uint32_t> MaxExecStack() const
    {
        if (!stack_info.sat.valid) return {};
        // exec is measured above the stack that remains at the end, result included, so the result
        // is added back. For a 2-of-3 multi, 7 + 1 = 8: three inputs, then k, three keys and the
        // key count.
        return static_cast<uint32_t>(stack_info.sat.exec + ResultElems());
    }
    // Upper bound for the witness elements with their length bytes, without the script; absent
    // when there is no satisfaction. A 2-of-3 multi under P2WSH gives 2 * 73 + 1 = 147.
    std::optional<uint32_t> MaxWitnessBytes() const
    {
        if (!witness_info.sat.valid) return {};
        return witness_info.sat.value;
    }

    // Covers the type and the script length only. An expression may pass here and still exceed the
    // opcode or stack limits, or have no satisfaction.
    bool IsWellTyped() const { return node_type != Type{} && script_len <= MaxScriptBytes(ms_ctx); }
    // A whole script must be of type B, so that its result is left on the stack; V leaves nothing
    // there to judge the script by.
    bool IsWellTypedTopLevel() const { return IsWellTyped() && node_type << "B"_mst; }
    bool WithinOpsLimit() const
    {
        // Tapscript has no limit on the number of opcodes, so the figure is not consulted.
        if (IsTapscript(ms_ctx)) return true;
        const auto ops = MaxOps();
        // Without a satisfaction there is no execution to measure, and the limit counts as kept.
        // WithinStackLimit follows the same rule; whether a satisfaction exists is answered by
        // IsUnsatisfiable.
        return !ops || *ops <= MAX_OPS_PER_P2WSH_SCRIPT;
    }
    bool WithinStackLimit() const
    {
        // The two contexts bound different figures: Tapscript the highest stack while the script
        // runs, P2WSH the number of elements supplied before it starts.
        if (IsTapscript(ms_ctx)) {
            const auto exec = MaxExecStack();
            return !exec || *exec <= MAX_TAPSCRIPT_EXEC_STACK;
        }
        const auto elems = MaxStackElems();
        return !elems || *elems <= MAX_P2WSH_STACK_ELEMS;
    }
    bool WithinResourceLimits() const { return IsWellTyped() && WithinOpsLimit() && WithinStackLimit(); }
    bool NoMalleableWitnesses() const { return node_type << "m"_mst; }
    bool AlwaysNeedsSignature() const { return node_type << "s"_mst; }
    bool NoTimelockMix() const { return node_type << no_mix; }
    /** False until the duplicate-key pass has cleared the node. */
    bool NoDuplicateKeys() const { return dup_keys.has_value() && !*dup_keys; }
    // Stays false until DuplicateKeyCheck has run, since NoDuplicateKeys is false while dup_keys
    // is unset. The need for a signature is left out on purpose: a part of a tree may do without
    // one as long as the whole does not.
    bool IsSaneSub() const { return WithinResourceLimits() && NoMalleableWitnesses() && NoTimelockMix() && NoDuplicateKeys(); }
    // Type B and the need for a signature are asked of the root only. FindInsaneSub therefore may
    // return null for a tree that still fails here.
    bool IsSaneTopLevel() const { return IsWellTypedTopLevel() && IsSaneSub() && AlwaysNeedsSignature(); }
    // Any cached sat figure would answer this; the stack figure is used. The answer concerns the
    // expression itself, not whether particular keys or preimages are at hand.
    bool IsUnsatisfiable() const { return !MaxStackElems(); }

    /**
     * Bottom-up evaluation without recursion. down(state, node, i) gives child i's state;
     * up(state, node, child_results) gives the node's result, or nothing to abort the walk.
     */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn down, UpFn up) const
    {
        // One frame per node on the path from the root to the current node. expanded counts the
        // children already pushed; once it equals the number of children, all their results are
        // ready.
        struct StackElem {
            const Node& node;
            size_t expanded;
            State state;
        };
        std::vector<StackElem> work;
        // Finished results whose parent is still open. For and_b(X,Y) it grows to [x], then [x,
        // y]; up is given both, and the single result of and_b takes their place.
        std::vector<Result> results;
        work.push_back(StackElem{*this, 0, std::move(root_state)});
        while (!work.empty()) {
            // A reference into work that the push_back below may invalidate. That is why the
            // child's state is computed before the push and the loop starts over right after it.
            StackElem& top = work.back();
            if (top.expanded < top.node.subs.size()) {
                const size_t i = top.expanded++;
                State child_state = down(top.state, top.node, i);
                work.push_back(StackElem{top.node.subs[i], 0, std::move(child_state)});
                continue;
            }
            const size_t n_subs = top.node.subs.size();
            CHECK_NONFATAL(results.size() >= n_subs);
            // up sees its children's results in child order, as a view into results, and may move
            // from them because they are erased next. The state is moved too: this frame is
            // finished.
            std::optional<Result> result{up(std::move(top.state), top.node,
                                            std::span<Result>{results}.last(n_subs))};
            // Aborts the entire walk, not just this subtree: the results gathered so far are
            // dropped with the local vectors.
            if (!result) return {};
            // The children's entries must go before the node's own is added, so that results of
            // siblings stay next to each other for the parent's last(n_subs).
            results.erase(results.end() - n_subs, results.end());
            results.push_back(std::move(*result));
            work.pop_back();
        }
        CHECK_NONFATAL(results.size() >= 1);
        // Each node replaces its children's results with one of its own, so after the root just
        // one remains.
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    /** As above, without a state: up(node, child_results). */
    template <typename Result, typename UpFn>
    std::optional<Result> TreeEvalMaybe(UpFn up) const
    {
        return TreeEvalMaybe<Result>(DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
                                     [&up](DummyState, const Node& node, std::span<Result> subs) { return up(node, subs); });
    }

    /** As TreeEvalMaybe, for an up function that always yields a result. */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    Result TreeEval(State root_state, DownFn&& down, UpFn up) const
    {
        // The dereference is unchecked. It relies on the lambda below, which fills the optional
        // for each node, so the walk cannot be aborted except by an exception, which passes
        // through.
        return std::move(*TreeEvalMaybe<Result>(
            std::move(root_state), std::forward<DownFn>(down),
            [&up](State state, const Node& node, std::span<Result> subs) {
                return std::optional<Result>(std::in_place, up(std::move(state), node, subs));
            }));
    }

    template <typename Result, typename UpFn>
    Result TreeEval(UpFn up) const
    {
        return std::move(*TreeEvalMaybe<Result>(DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
                                                [&up](DummyState, const Node& node, std::span<Result> subs) {
                                                    // std::in_place wraps the result whatever it is.
                                                    // With a Result that is itself an optional, as in
                                                    // DuplicateKeyCheck, an empty one is then passed on
                                                    // as a value and does not abort the walk.
                                                    return std::optional<Result>(std::in_place, up(node, subs));
                                                }));
    }

    /**
     * The script form, written in one pass into one script. Each node is written knowing whether
     * its parent follows it with OP_VERIFY, so that its last opcode can take the VERIFY form
     * instead. ctx gives KeyBytes and KeyHashBytes.
     */
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const
    {
        // verify tells that an OP_VERIFY is wanted right after this node's script. step counts the
        // children already written, in script order rather than in the order of subs.
        struct Frame {
            const Node* node;
            bool verify;
            size_t step;
        };
        CScript script;
        script.reserve(script_len);
        std::vector<Frame> work;
        work.push_back(Frame{this, false, 0});
        while (!work.empty()) {
            // A copy, since the push_back below may move the frames. Changes to the frame must go
            // through work.back().
            const Frame top{work.back()};
            const Node& node{*top.node};
            if (top.step < node.subs.size()) {
                // andor's script holds its children in the order X, Z, Y.
                const size_t child{node.fragment == Fragment::ANDOR && top.step > 0 ? 3 - top.step : top.step};
                // Takes the step, not the child's index, because these opcodes belong to places in
                // the script. For andor, step 1 writes OP_NOTIF ahead of Z and step 2 writes
                // OP_ELSE ahead of Y.
                node.WriteBeforeChild(top.step, script);
                // The default is false because normally another opcode follows the child, and
                // folding a VERIFY into it would consume its result too early. In v:pk(A) the c:
                // node gets true and ends in OP_CHECKSIGVERIFY, and v: then adds nothing.
                bool child_verify{false};
                if (node.fragment == Fragment::V_WRAPPER) child_verify = true;
                if (node.fragment == Fragment::S_WRAPPER) child_verify = top.verify;
                if (node.fragment == Fragment::AND_V) child_verify = child == 1 && top.verify;
                const Frame next{&node.subs[child], child_verify, 0};
                // and_v and s: write nothing after their last child: its frame takes their place,
                // so a right-deep chain keeps the work list short.
                const bool last_with_empty_tail{top.step + 1 == node.subs.size() &&
                                                (node.fragment == Fragment::AND_V || node.fragment == Fragment::S_WRAPPER)};
                // Dropping the parent's frame is right only while WriteTail writes nothing for
                // these two fragments. If one of them came to write a closing opcode, it would be
                // lost here.
                if (last_with_empty_tail) {
                    work.back() = next;
                } else {
                    ++work.back().step;
                    work.push_back(next);
                }
                continue;
            }
            // Reached once all children are written; a leaf comes here at once with step 0.
            node.WriteTail(ctx, top.verify, script);
            work.pop_back();
        }
        return script;
    }

    /**
     * The text form, in its normal form: wrappers merged before one colon, pk(), pkh(), t:, l:,
     * u: and and_n() wherever they apply, lower-case hex, decimal numbers. Nothing when ctx has no
     * text for a key. ctx gives KeyToText(key, has_priv_key) or KeyToText(key); has_priv_key is
     * only ever set, never cleared.
     */
    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx, bool& has_priv_key) const
    {
        // Picks at compile time the call that ctx offers. With the one-argument form has_priv_key
        // is not touched, so it keeps the value the caller gave it.
        const auto key_text = [&](const Key& key) -> std::optional<std::string> {
            if constexpr (requires { ctx.KeyToText(key, has_priv_key); }) {
                return ctx.KeyToText(key, has_priv_key);
            } else {
                return ctx.KeyToText(key);
            }
        };
        // Children first..last-1 are written in order; a function form separates them by ",".
        struct Frame {
            const Node* node;
            size_t next;
            size_t last;
            // Set below a wrapper letter. A child that is itself a wrapper then just adds its
            // letter, while any other child starts with a colon.
            bool wrapped_children;
            // For thresh, where k stands before the first child, so that child needs a comma as
            // well.
            bool comma_before_first;
            bool function_form;
        };
        std::string out;
        std::vector<Frame> work;
        // Writes what precedes the node's children; false when a key has no text.
        const auto enter = [&](const Node& node, bool wrapped) -> bool {
            // letter does not write this colon, which is what merges wrappers: s: over n: over
            // and_b(X,Y) comes out as "sn:and_b(X,Y)".
            const std::string_view colon{wrapped ? ":" : ""};
            const auto letter = [&](char wrapper, size_t child) {
                out += wrapper;
                // Covers one child, with no comma and no closing bracket. For l: the child is
                // subs[1], and for t: and u: it is subs[0]; the constant on the other side is
                // implied by the letter and not written.
                work.push_back(Frame{&node, child, child + 1, true, false, false});
            };
            const auto function = [&](std::string_view name, size_t count) {
                out.append(colon).append(name).append("(");
                // count may be lower than the number of children: and_n passes 2, which leaves out
                // the third child, known to be 0.
                work.push_back(Frame{&node, 0, count, false, false, true});
            };
            const auto key_call = [&](std::string_view name, const Key& key) {
                const auto text{key_text(key)};
                // Whatever is already in out is abandoned: false makes ToString return nothing, so
                // a half-written text does not reach the caller.
                if (!text) return false;
                out.append(colon).append(name).append("(").append(*text).append(")");
                return true;
            };
            const auto key_list = [&](std::string_view name) {
                out.append(colon).append(name).append("(").append(util::ToString(node.k));
                for (const Key& key : node.keys) {
                    const auto text{key_text(key)};
                    if (!text) return false;
                    out.append(",").append(*text);
                }
                out += ')';
                return true;
            };
            const auto hash_call = [&](std::string_view name) {
                out.append(colon).append(name).append("(").append(HexEncode(node.data)).append(")");
            };
            const auto is_const = [&](size_t i, Fragment f) { return node.subs[i].fragment == f; };
            switch (node.fragment) {
            case Fragment::A_WRAPPER: letter('a', 0); break;
            case Fragment::S_WRAPPER: letter('s', 0); break;
            case Fragment::D_WRAPPER: letter('d', 0); break;
            case Fragment::V_WRAPPER: letter('v', 0); break;
            case Fragment::J_WRAPPER: letter('j', 0); break;
            case Fragment::N_WRAPPER: letter('n', 0); break;
            case Fragment::C_WRAPPER:
                // c: over pk_k or pk_h is written as one call with the child's key. No frame is
                // pushed, so the child is not written a second time; over anything else c: stays a
                // letter.
                if (is_const(0, Fragment::PK_K)) return key_call("pk", node.subs[0].keys[0]);
                if (is_const(0, Fragment::PK_H)) return key_call("pkh", node.subs[0].keys[0]);
                letter('c', 0);
                break;
            case Fragment::AND_V:
                if (is_const(1, Fragment::CONST_1)) {
                    letter('t', 0);
                } else {
                    function("and_v", 2);
                }
                break;
            case Fragment::OR_I:
                // The order of the tests settles or_i(0,0), which fits both short forms: it
                // becomes "l:0".
                if (is_const(0, Fragment::CONST_0)) {
                    letter('l', 1);
                } else if (is_const(1, Fragment::CONST_0)) {
                    letter('u', 0);
                } else {
                    function("or_i", 2);
                }
                break;
            case Fragment::ANDOR:
                if (is_const(2, Fragment::CONST_0)) {
                    function("and_n", 2);
                } else {
                    function("andor", 3);
                }
                break;
            case Fragment::AND_B: function("and_b", 2); break;
            case Fragment::OR_B: function("or_b", 2); break;
            case Fragment::OR_C: function("or_c", 2); break;
            case Fragment::OR_D: function("or_d", 2); break;
            case Fragment::THRESH:
                out.append(colon).append("thresh(").append(util::ToString(node.k));
                // k is already written, so the frame asks for a comma before the first child:
                // thresh(2,X,Y,Z) is built as "thresh(2", then ",X", ",Y", ",Z" and ")".
                work.push_back(Frame{&node, 0, node.subs.size(), false, true, true});
                break;
            case Fragment::PK_K: return key_call("pk_k", node.keys[0]);
            case Fragment::PK_H: return key_call("pk_h", node.keys[0]);
            case Fragment::OLDER: out.append(colon).append("older(").append(util::ToString(node.k)).append(")"); break;
            case Fragment::AFTER: out.append(colon).append("after(").append(util::ToString(node.k)).append(")"); break;
            case Fragment::SHA256: hash_call("sha256"); break;
            case Fragment::HASH256: hash_call("hash256"); break;
            case Fragment::RIPEMD160: hash_call("ripemd160"); break;
            case Fragment::HASH160: hash_call("hash160"); break;
            case Fragment::CONST_0: out.append(colon).append("0"); break;
            case Fragment::CONST_1: out.append(colon).append("1"); break;
            case Fragment::MULTI:
                // multi and multi_a each belong to one context. A node of the wrong one raises an
                // error here instead of giving text that could not be read back in its context.
                CHECK_NONFATAL(!IsTapscript(node.ms_ctx));
                return key_list("multi");
            case Fragment::MULTI_A:
                CHECK_NONFATAL(IsTapscript(node.ms_ctx));
                return key_list("multi_a");
            }
            return true;
        };
        if (!enter(*this, false)) return std::nullopt;
        while (!work.empty()) {
            Frame& top{work.back()};
            // All children of the frame are written. Only function forms opened a bracket; a
            // letter frame just disappears.
            if (top.next == top.last) {
                if (top.function_form) out += ')';
                work.pop_back();
                continue;
            }
            if (top.function_form && (top.comma_before_first || top.next > 0)) out += ',';
            const Node& child{top.node->subs[top.next++]};
            // top may move when enter pushes a frame.
            if (!enter(child, top.wrapped_children)) return std::nullopt;
        }
        return out;
    }

    /**
     * Sets dup_keys on every node of the tree: true when a key occurs twice in its subtree.
     * ctx.KeyCompare(a, b) orders keys; equal means neither orders before the other.
     */
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        // Lets the sets order keys by ctx rather than by an operator< of Key. It holds a pointer
        // to ctx, and the sets do not outlive this call.
        struct Comp {
            const Ctx* ctx_ptr;
            bool operator()(const Key& a, const Key& b) const { return ctx_ptr->KeyCompare(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        // Nothing stands for "duplicates found": a parent of such a subtree has duplicates too.
        using KeysOrMark = std::optional<KeySet>;
        // The returned set or mark of the root is dropped; the effect of the walk is the dup_keys
        // value written at each node.
        TreeEval<KeysOrMark>([&ctx](const Node& node, std::span<KeysOrMark> subs) -> KeysOrMark {
            // An earlier true is kept. An earlier false is worked out again, because the parent
            // needs the key set and that was not stored.
            if (node.dup_keys && *node.dup_keys) return {};
            for (const auto& sub : subs) {
                if (!sub) {
                    node.dup_keys = true;
                    return {};
                }
            }
            KeySet key_set{node.keys.begin(), node.keys.end(), Comp{&ctx}};
            // Catches repeats in the node's own list: multi(2,A,A) has two keys, but the set holds
            // one.
            if (key_set.size() != node.keys.size()) {
                node.dup_keys = true;
                return {};
            }
            // The size the union must have if no key is shared. Merging {A,B} with {B,C} expects 4
            // but yields 3, so B is a duplicate.
            size_t expected = key_set.size();
            for (auto& sub : subs) {
                expected += sub->size();
                // Merging the smaller set into the larger keeps the pass near-linear on deep trees.
                if (key_set.size() < sub->size()) std::swap(key_set, *sub);
                // std::set::merge relinks elements without copying keys and leaves behind in *sub
                // those that key_set already has. These are what make the size fall short of
                // expected.
                key_set.merge(*sub);
                if (key_set.size() != expected) {
                    node.dup_keys = true;
                    return {};
                }
            }
            node.dup_keys = false;
            return key_set;
        });
    }

    /** The first node in post-order that fails IsSaneSub (all its children pass), or null. */
    const Node* FindInsaneSub() const
    {
        // The first child result that is not null goes up unchanged, so the nodes above do not
        // replace the one found with themselves. Before the duplicate-key pass each node fails
        // IsSaneSub, and the result is then the first leaf.
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (const Node* sub : subs) {
                if (sub) return sub;
            }
            return node.IsSaneSub() ? nullptr : &node;
        });
    }

    /** A deep copy with every cache recomputed by the constructors; dup_keys is left unset. */
    Node Clone() const
    {
        // Children are cloned first and moved into their new parent, so each node's keys and data
        // are copied once.
        return TreeEval<Node>([](const Node& node, std::span<Node> subs) -> Node {
            std::vector<Node> new_subs(std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()));
            // Needs the private constructor, which accepts children, keys and data together, so
            // that one call serves every fragment. The arguments are checked again as for a new
            // node.
            return Node{node.ms_ctx, node.fragment, std::move(new_subs), node.keys, node.data, node.k};
        });
    }

    /**
     * The best dissatisfaction and satisfaction of the tree from what ctx can supply. ctx answers
     * MakeSignature(key, sig&), KeyBytes(key), RelativeLockMet(k), AbsoluteLockMet(k) and
     * Preimage{SHA256,HASH256,RIPEMD160,HASH160}(hash, preimage&). Raises NonFatalCheckError when
     * a node's result contradicts its type.
     */
    template <typename Ctx>
    internal::InputResult ProduceInput(const Ctx& ctx) const
    {
        // Each result is checked before the parent combines it, so a contradiction is raised at
        // the node where it arises and not further up.
        return TreeEval<internal::InputResult>([&ctx](const Node& node, std::span<internal::InputResult> subres) {
            internal::InputResult ret = node.ProduceNodeInput(ctx, subres);
            node.CheckInputResult(ret);
            return ret;
        });
    }

private:
    // Derived at construction from the shape and the children's caches.
    internal::OpsInfo ops_info;
    internal::StackInfo stack_info;
    internal::WitnessInfo witness_info;
    Type node_type;
    size_t script_len;
    /** Unset until the duplicate-key pass; the pass writes it through const trees. */
    mutable std::optional<bool> dup_keys;

    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, std::vector<Key> key, std::vector<unsigned char> arg,
         uint32_t val)
        : fragment{nt}, k{val}, keys{std::move(key)}, data{std::move(arg)}, subs{std::move(sub)}, ms_ctx{ctx}
    {
        // The calculators index their threshold tables by k: refuse bad counts before they run.
        internal::CheckFragmentArguments(fragment, k, data.size(), subs.size(), keys.size(), ms_ctx);
        // The five calculations read the node's shape and the children's caches but none of this
        // node's own, so their order among themselves is free. What matters is that the argument
        // check comes first.
        ops_info = CalcOps();
        stack_info = CalcStackSize();
        witness_info = CalcWitnessSize();
        node_type = CalcType();
        script_len = CalcScriptLen();
    }

    /** The opcodes that precede the child written at step (its position in script order). */
    void WriteBeforeChild(size_t step, CScript& script) const
    {
        // Fragments without a case, such as and_v, and_b, or_b, c:, v: and n:, write nothing
        // before or between their children; any opcode they add comes from WriteTail.
        switch (fragment) {
        case Fragment::A_WRAPPER: script << OP_TOALTSTACK; break;
        case Fragment::S_WRAPPER: script << OP_SWAP; break;
        case Fragment::D_WRAPPER: script << OP_DUP << OP_IF; break;
        case Fragment::J_WRAPPER: script << OP_SIZE << OP_0NOTEQUAL << OP_IF; break;
        case Fragment::OR_C:
            if (step == 1) script << OP_NOTIF;
            break;
        case Fragment::OR_D:
            if (step == 1) script << OP_IFDUP << OP_NOTIF;
            break;
        case Fragment::OR_I: script << (step == 0 ? OP_IF : OP_ELSE); break;
        // OP_NOTIF runs its first branch when X was dissatisfied, which is the case for Z. That is
        // why Z stands before Y in the script.
        case Fragment::ANDOR:
            if (step == 1) script << OP_NOTIF;
            if (step == 2) script << OP_ELSE;
            break;
        case Fragment::THRESH:
            // Each child from the second on is added to the running count after its own script.
            if (step >= 2) script << OP_ADD;
            break;
        default: break;
        }
    }

    /** Everything after the children: the whole script of a leaf. */
    template <typename Ctx>
    void WriteTail(const Ctx& ctx, bool verify, CScript& script) const
    {
        const bool is_tapscript{IsTapscript(ms_ctx)};
        const auto hash_check = [&](opcodetype hash_op) {
            // An input that is not 32 bytes long ends the script at the first OP_EQUALVERIFY. A
            // dissatisfaction must therefore also have 32 bytes, which is why ProduceNodeInput
            // uses ZERO32_ELEM and not the empty element.
            script << OP_SIZE << int64_t{32} << OP_EQUALVERIFY << hash_op << std::span<const unsigned char>{data}
                   << (verify ? OP_EQUALVERIFY : OP_EQUAL);
        };
        switch (fragment) {
        case Fragment::CONST_0: script << OP_0; return;
        case Fragment::CONST_1: script << OP_1; return;
        // Only pushes the key. The signature check is the opcode that c: writes after it.
        case Fragment::PK_K: script << std::span<const unsigned char>{ctx.KeyBytes(keys[0])}; return;
        case Fragment::PK_H:
            script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{ctx.KeyHashBytes(keys[0])} << OP_EQUALVERIFY;
            return;
        // Widened to int64_t so that CScript writes k as a number; the full unsigned range stays
        // positive.
        case Fragment::OLDER: script << int64_t{k} << OP_CHECKSEQUENCEVERIFY; return;
        case Fragment::AFTER: script << int64_t{k} << OP_CHECKLOCKTIMEVERIFY; return;
        case Fragment::SHA256: hash_check(OP_SHA256); return;
        case Fragment::HASH256: hash_check(OP_HASH256); return;
        case Fragment::RIPEMD160: hash_check(OP_RIPEMD160); return;
        case Fragment::HASH160: hash_check(OP_HASH160); return;
        case Fragment::A_WRAPPER: script << OP_FROMALTSTACK; return;
        case Fragment::S_WRAPPER: return;
        // With verify set, check and VERIFY become one opcode. The same holds for the other pairs
        // in this switch, and the parent that asked for it must not write OP_VERIFY again.
        case Fragment::C_WRAPPER: script << (verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG); return;
        case Fragment::D_WRAPPER:
        case Fragment::J_WRAPPER:
        case Fragment::OR_C:
        case Fragment::OR_D:
        case Fragment::OR_I:
        case Fragment::ANDOR: script << OP_ENDIF; return;
        case Fragment::V_WRAPPER:
            // Without x the sub-script already ends in a VERIFY form.
            if (subs[0].NodeType() << expensive) script << OP_VERIFY;
            return;
        case Fragment::N_WRAPPER: script << OP_0NOTEQUAL; return;
        case Fragment::AND_V: return;
        case Fragment::AND_B: script << OP_BOOLAND; return;
        case Fragment::OR_B: script << OP_BOOLOR; return;
        case Fragment::THRESH:
            // The addition for the last child; those before it were written ahead of the next
            // child. thresh(2,X,Y,Z) gives X Y OP_ADD Z OP_ADD 2 OP_EQUAL, and a single child
            // needs no addition.
            if (subs.size() >= 2) script << OP_ADD;
            script << int64_t{k} << (verify ? OP_EQUALVERIFY : OP_EQUAL);
            return;
        case Fragment::MULTI:
            CHECK_NONFATAL(!is_tapscript);
            // A 2-of-3 gives 2 A B C 3 OP_CHECKMULTISIG. The key order here is the order in which
            // signatures have to be supplied.
            script << int64_t{k};
            for (const Key& key : keys) script << std::span<const unsigned char>{ctx.KeyBytes(key)};
            script << static_cast<int64_t>(keys.size()) << (verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG);
            return;
        case Fragment::MULTI_A:
            CHECK_NONFATAL(is_tapscript);
            // The first check yields the starting count and each OP_CHECKSIGADD adds to it: A
            // OP_CHECKSIG B OP_CHECKSIGADD C OP_CHECKSIGADD 2 OP_NUMEQUAL for a 2-of-3.
            for (size_t i = 0; i < keys.size(); ++i) {
                script << std::span<const unsigned char>{ctx.KeyBytes(keys[i])} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
            }
            script << int64_t{k} << (verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL);
            return;
        }
        // Each fragment handled above returns. A fragment added without a case would end up here.
        assert(false);
    }

    /** B, K and W leave their result on the stack; V (or an invalid type) leaves nothing. */
    int32_t ResultElems() const
    {
        // Added to netdiff and exec to turn them into element counts, which is why a V expression
        // gets nothing added.
        return node_type << "B"_mst || node_type << "K"_mst || node_type << "W"_mst ? 1 : 0;
    }

    Type CalcType() const
    {
        // Missing children are passed as Type{}, so ComputeType gets the same arguments for every
        // fragment. THRESH may have more than three children and hands over the full list instead.
        const Type x = subs.size() > 0 ? subs[0].node_type : Type{};
        const Type y = subs.size() > 1 ? subs[1].node_type : Type{};
        const Type z = subs.size() > 2 ? subs[2].node_type : Type{};
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs) sub_types.push_back(sub.node_type);
        }
        return internal::SanitizeType(
            internal::ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(), keys.size(), ms_ctx));
    }

    size_t CalcScriptLen() const
    {
        size_t subs_len = 0;
        for (const auto& sub : subs) subs_len += sub.script_len;
        // The first child's type is needed because the length of v: depends on it: WriteTail adds
        // an OP_VERIFY only when the child has x.
        const Type first = subs.empty() ? Type{} : subs[0].node_type;
        return internal::FragmentScriptSize(fragment, first, subs_len, k, subs.size(), keys.size(), ms_ctx);
    }

    /**
     * THRESH table: best[j] bounds the paths that satisfy exactly j of the children seen so far.
     * sat_of and dsat_of read a child's figure; add sequences, either picks the worse; after
     * every child but the first, after_child is appended (the OP_ADD).
     */
    template <typename T, typename SatOf, typename DsatOf, typename Add, typename Either>
    std::vector<T> ThreshTable(T zero, SatOf sat_of, DsatOf dsat_of, Add add, Either either, std::optional<T> after_child) const
    {
        // With no child seen there is one way to satisfy zero of them. Each child adds an entry,
        // so n children end with n + 1 entries, for 0 to n satisfied.
        std::vector<T> best{zero};
        for (size_t i = 0; i < subs.size(); ++i) {
            const T s = sat_of(subs[i]);
            const T d = dsat_of(subs[i]);
            std::vector<T> next;
            next.reserve(best.size() + 1);
            next.push_back(add(best[0], d));
            // Exactly j satisfied means j before and this child dissatisfied, or j - 1 before and
            // this child satisfied. The first and last entries have one way each and need no
            // choice. With two children costing 73 to satisfy and 1 to dissatisfy, the table goes
            // [0], [1, 73], [2, 74, 146].
            for (size_t j = 1; j < best.size(); ++j) next.push_back(either(add(best[j], d), add(best[j - 1], s)));
            next.push_back(add(best.back(), s));
            if (i > 0 && after_child) {
                for (T& entry : next) entry = add(entry, *after_child);
            }
            best = std::move(next);
        }
        // Callers read best[k] next. k may equal the number of children, the last entry, but not
        // exceed it.
        CHECK_NONFATAL(k < best.size());
        return best;
    }

    // Results are {count, sat, dsat}; an empty sat or dsat means that the fragment cannot be
    // satisfied or dissatisfied. Pushes of keys, hashes and numbers are not counted. The figures
    // must follow WriteBeforeChild and WriteTail: an opcode added there has to be counted here.
    internal::OpsInfo CalcOps() const
    {
        using internal::MaxIntEither;
        using internal::OptCount;
        const auto sub_count = [this](size_t i) { return subs[i].ops_info.count; };
        const auto sub_sat = [this](size_t i) { return subs[i].ops_info.sat; };
        const auto sub_dsat = [this](size_t i) { return subs[i].ops_info.dsat; };
        switch (fragment) {
        case Fragment::CONST_0: return {0, {}, 0};
        case Fragment::CONST_1: return {0, 0, {}};
        case Fragment::PK_K: return {0, 0, 0};
        // OP_DUP, OP_HASH160 and OP_EQUALVERIFY; the push of the key hash costs nothing.
        case Fragment::PK_H: return {3, 0, 0};
        case Fragment::OLDER:
        case Fragment::AFTER: return {1, 0, {}};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        // OP_SIZE, OP_EQUALVERIFY, the hash opcode and OP_EQUAL. There is no dsat figure, because
        // a wrong preimage is not counted on as a way to dissatisfy.
        case Fragment::HASH160: return {4, 0, {}};
        case Fragment::A_WRAPPER: return {sub_count(0) + 2, sub_sat(0), sub_dsat(0)};
        case Fragment::S_WRAPPER:
        case Fragment::C_WRAPPER:
        case Fragment::N_WRAPPER: return {sub_count(0) + 1, sub_sat(0), sub_dsat(0)};
        case Fragment::D_WRAPPER: return {sub_count(0) + 3, sub_sat(0), 0};
        case Fragment::V_WRAPPER:
            // Costs an opcode only when OP_VERIFY is written out. Folded into the child's last
            // opcode it changes nothing: OP_CHECKSIG and OP_CHECKSIGVERIFY count one each.
            return {sub_count(0) + (subs[0].node_type << expensive ? 1 : 0), sub_sat(0), {}};
        case Fragment::J_WRAPPER: return {sub_count(0) + 4, sub_sat(0), 0};
        case Fragment::AND_V: return {sub_count(0) + sub_count(1), sub_sat(0) + sub_sat(1), {}};
        case Fragment::AND_B:
            return {sub_count(0) + sub_count(1) + 1, sub_sat(0) + sub_sat(1), sub_dsat(0) + sub_dsat(1)};
        case Fragment::OR_B:
            return {sub_count(0) + sub_count(1) + 1,
                    MaxIntEither(sub_sat(1) + sub_dsat(0), sub_sat(0) + sub_dsat(1)), sub_dsat(0) + sub_dsat(1)};
        case Fragment::OR_C:
            // If X is satisfied the second child is skipped and adds nothing; if not, the cost of
            // dissatisfying X comes on top of satisfying the second. The two own opcodes are
            // OP_NOTIF and OP_ENDIF; or_d has OP_IFDUP as a third.
            return {sub_count(0) + sub_count(1) + 2, MaxIntEither(sub_sat(0), sub_sat(1) + sub_dsat(0)), {}};
        case Fragment::OR_D:
            return {sub_count(0) + sub_count(1) + 3, MaxIntEither(sub_sat(0), sub_sat(1) + sub_dsat(0)),
                    sub_dsat(0) + sub_dsat(1)};
        case Fragment::OR_I:
            return {sub_count(0) + sub_count(1) + 3, MaxIntEither(sub_sat(0), sub_sat(1)),
                    MaxIntEither(sub_dsat(0), sub_dsat(1))};
        case Fragment::ANDOR:
            // OP_NOTIF, OP_ELSE and OP_ENDIF make 3. Y is paired with a satisfied X and Z with a
            // dissatisfied one; no other pairing runs.
            return {sub_count(0) + sub_count(1) + sub_count(2) + 3,
                    MaxIntEither(sub_sat(1) + sub_sat(0), sub_dsat(0) + sub_sat(2)), sub_dsat(0) + sub_dsat(2)};
        case Fragment::MULTI: {
            const auto n = static_cast<uint32_t>(keys.size());
            // OP_CHECKMULTISIG counts as one opcode plus its number of keys when executed. The
            // keys stand in sat and dsat rather than in count, so that a branch not taken does not
            // pay for them.
            return {1, n, n};
        }
        // One checking opcode per key and the final OP_NUMEQUAL; nothing is added at run time.
        case Fragment::MULTI_A: return {static_cast<uint32_t>(keys.size()) + 1, 0, 0};
        case Fragment::THRESH: {
            uint32_t count = 0;
            // The 1 per child stands for the OP_ADDs and the closing OP_EQUAL together: three
            // children need two additions and one comparison, 3 in all.
            for (const auto& sub : subs) count += sub.ops_info.count + 1;
            const auto best = ThreshTable<OptCount>(
                OptCount{0}, [](const Node& n) { return n.ops_info.sat; }, [](const Node& n) { return n.ops_info.dsat; },
                [](OptCount a, OptCount b) { return a + b; }, MaxIntEither, std::nullopt);
            return {count, best[k], best[0]};
        }
        }
        Assert(false);
        return {};
    }

    // Effects are added in the order the script runs. That order must be kept, because exec is the
    // highest point on the way and not just a total.
    internal::StackInfo CalcStackSize() const
    {
        using internal::StackEffect;
        using internal::STACK_NOTHING;
        using internal::STACK_POP;
        using internal::STACK_POP2;
        using internal::STACK_PUSH;
        const auto sat = [this](size_t i) { return subs[i].stack_info.sat; };
        const auto dsat = [this](size_t i) { return subs[i].stack_info.dsat; };
        switch (fragment) {
        case Fragment::CONST_0: return {{}, STACK_PUSH};
        case Fragment::CONST_1: return {STACK_PUSH, {}};
        case Fragment::OLDER:
        case Fragment::AFTER: return {STACK_PUSH + STACK_NOTHING, {}};
        case Fragment::PK_K: return {STACK_PUSH, STACK_PUSH};
        case Fragment::PK_H: {
            // OP_DUP, OP_HASH160, the push of the key hash and OP_EQUALVERIFY. The net effect is
            // zero: the key stays on the stack for the check that c: adds.
            const StackEffect effect = STACK_PUSH + STACK_NOTHING + STACK_PUSH + STACK_POP2;
            return {effect, effect};
        }
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160:
            // OP_SIZE and the number 32 are pushed and compared away, the hash replaces the
            // preimage, then the expected hash is pushed and OP_EQUAL leaves one element of two.
            // One input becomes one result.
            return {STACK_PUSH + STACK_PUSH + STACK_POP2 + STACK_NOTHING + STACK_PUSH + STACK_POP, {}};
        case Fragment::ANDOR:
            return {(sat(0) + STACK_POP + sat(1)) | (dsat(0) + STACK_POP + sat(2)), dsat(0) + STACK_POP + dsat(2)};
        case Fragment::AND_V: return {sat(0) + sat(1), {}};
        case Fragment::AND_B: return {sat(0) + sat(1) + STACK_POP, dsat(0) + dsat(1) + STACK_POP};
        case Fragment::OR_B:
            return {((sat(0) + dsat(1)) | (dsat(0) + sat(1))) + STACK_POP, dsat(0) + dsat(1) + STACK_POP};
        case Fragment::OR_C: return {(sat(0) + STACK_POP) | (dsat(0) + STACK_POP + sat(1)), {}};
        case Fragment::OR_D:
            // OP_IFDUP duplicates a satisfied (nonzero) result and leaves a zero alone.
            return {(sat(0) + STACK_PUSH + STACK_POP) | (dsat(0) + STACK_NOTHING + STACK_POP + sat(1)),
                    dsat(0) + STACK_NOTHING + STACK_POP + dsat(1)};
        // OP_IF takes the selector before either branch starts, so its effect comes first and
        // applies to both.
        case Fragment::OR_I: return {STACK_POP + (sat(0) | sat(1)), STACK_POP + (dsat(0) | dsat(1))};
        case Fragment::MULTI: {
            // The opcode takes k signatures and one extra element and leaves one result, a net k.
            // While it is prepared, k, the n keys and n are pushed as well, so the peak is k + n +
            // 2 above the end: 7 for a 2-of-3.
            const StackEffect effect{static_cast<int32_t>(k), static_cast<int32_t>(k + keys.size() + 2)};
            return {effect, effect};
        }
        case Fragment::MULTI_A: {
            // n inputs turn into one count, a net n - 1. The push of the first key, with all
            // inputs still there, is the highest point: n above the end.
            const StackEffect effect{static_cast<int32_t>(keys.size()) - 1, static_cast<int32_t>(keys.size())};
            return {effect, effect};
        }
        case Fragment::A_WRAPPER:
        case Fragment::S_WRAPPER:
        case Fragment::N_WRAPPER: return {sat(0), dsat(0)};
        case Fragment::C_WRAPPER: return {sat(0) + STACK_POP, dsat(0) + STACK_POP};
        // OP_DUP copies the selector and OP_IF consumes the copy. When dissatisfied, X is skipped
        // and the original zero stays as the result.
        case Fragment::D_WRAPPER: return {STACK_PUSH + STACK_POP + sat(0), STACK_PUSH + STACK_POP};
        // The pop stands for the result that VERIFY consumes, whether it is an opcode of its own
        // or folded into the child's last one.
        case Fragment::V_WRAPPER: return {sat(0) + STACK_POP, {}};
        case Fragment::J_WRAPPER:
            return {STACK_PUSH + STACK_NOTHING + STACK_POP + sat(0), STACK_PUSH + STACK_NOTHING + STACK_POP};
        case Fragment::THRESH: {
            const auto best = ThreshTable<StackEffect>(
                STACK_NOTHING, [](const Node& n) { return n.stack_info.sat; }, [](const Node& n) { return n.stack_info.dsat; },
                [](StackEffect a, StackEffect b) { return a + b; },
                [](StackEffect a, StackEffect b) { return a | b; }, STACK_POP);
            // After the table, which already includes the OP_ADDs through STACK_POP, k is pushed
            // and OP_EQUAL turns count and k into one result.
            return {best[k] + STACK_PUSH + STACK_POP, best[0] + STACK_PUSH + STACK_POP};
        }
        }
        Assert(false);
        return {};
    }

    internal::WitnessInfo CalcWitnessSize() const
    {
        using internal::MaxIntEither;
        using internal::OptCount;
        // These sizes include the element's length byte, as the 1 + 32 for a preimage does below.
        // They are upper bounds, so the result may exceed what a real witness takes.
        const uint32_t sig_size = IsTapscript(ms_ctx) ? 66 : 73;
        const uint32_t key_size = IsTapscript(ms_ctx) ? 33 : 34;
        const auto sat = [this](size_t i) { return subs[i].witness_info.sat; };
        const auto dsat = [this](size_t i) { return subs[i].witness_info.dsat; };
        switch (fragment) {
        case Fragment::CONST_0: return {{}, 0};
        case Fragment::CONST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {0, {}};
        case Fragment::PK_K: return {sig_size, 1};
        // The key is needed either way, since its hash is checked first: under P2WSH 73 + 34 = 107
        // bytes to satisfy and 34 + 1 = 35 to dissatisfy, the 1 being the empty signature.
        case Fragment::PK_H: return {sig_size + key_size, key_size + 1};
        case Fragment::SHA256:
        case Fragment::HASH256:
        case Fragment::RIPEMD160:
        case Fragment::HASH160: return {1 + 32, {}};
        case Fragment::ANDOR: return {MaxIntEither(sat(0) + sat(1), dsat(0) + sat(2)), dsat(0) + dsat(2)};
        case Fragment::AND_V: return {sat(0) + sat(1), {}};
        case Fragment::AND_B: return {sat(0) + sat(1), dsat(0) + dsat(1)};
        case Fragment::OR_B: return {MaxIntEither(dsat(0) + sat(1), sat(0) + dsat(1)), dsat(0) + dsat(1)};
        case Fragment::OR_C: return {MaxIntEither(sat(0), dsat(0) + sat(1)), {}};
        case Fragment::OR_D: return {MaxIntEither(sat(0), dsat(0) + sat(1)), dsat(0) + dsat(1)};
        // The branch selector costs 2 bytes for the element 1, 1 for the empty element.
        case Fragment::OR_I: return {MaxIntEither(sat(0) + 2, sat(1) + 1), MaxIntEither(dsat(0) + 2, dsat(1) + 1)};
        // k signatures and the empty extra element: 2 * 73 + 1 = 147 for a 2-of-3. Dissatisfying
        // takes k + 1 empty elements of one byte each, here 3.
        case Fragment::MULTI: return {k * sig_size + 1, k + 1};
        case Fragment::MULTI_A: {
            const auto n = static_cast<uint32_t>(keys.size());
            // Each key needs an element, so those not signing cost one byte for an empty one: a
            // 2-of-3 takes 2 * 66 + 3 - 2 = 133, and 3 when dissatisfied. k must not exceed n, or
            // the subtraction would wrap.
            return {k * sig_size + n - k, n};
        }
        case Fragment::A_WRAPPER:
        case Fragment::S_WRAPPER:
        case Fragment::C_WRAPPER:
        case Fragment::N_WRAPPER: return {sat(0), dsat(0)};
        // The selector 1 costs two bytes and the empty element one. j: needs no selector, because
        // it tests the size of X's own top input.
        case Fragment::D_WRAPPER: return {sat(0) + 2, 1};
        case Fragment::V_WRAPPER: return {sat(0), {}};
        case Fragment::J_WRAPPER: return {sat(0), 1};
        case Fragment::THRESH: {
            const auto best = ThreshTable<OptCount>(
                OptCount{0}, [](const Node& n) { return n.witness_info.sat; },
                [](const Node& n) { return n.witness_info.dsat; }, [](OptCount a, OptCount b) { return a + b; },
                MaxIntEither, std::nullopt);
            return {best[k], best[0]};
        }
        }
        Assert(false);
        return {};
    }

    /** One node's result from its children's results (moved from). */
    template <typename Ctx>
    internal::InputResult ProduceNodeInput(const Ctx& ctx, std::span<internal::InputResult> subres) const
    {
        using namespace internal;
        // has_sig is set whatever ctx answers; whether the signature can be used is carried by the
        // availability alone. The type checks on has_sig depend on this mark.
        const auto signature = [&ctx](const Key& key) {
            std::vector<unsigned char> sig;
            const Availability avail = ctx.MakeSignature(key, sig);
            return SatisfactionStack{std::move(sig)}.SetHasSig().SetAvailable(avail);
        };
        std::vector<unsigned char> preimage;
        // Called with the lookup's answer, so preimage is filled by the time this runs.
        const auto hash_lock = [&preimage](Availability avail) {
            return InputResult{ZERO32_ELEM, SatisfactionStack{std::move(preimage)}.SetAvailable(avail)};
        };
        switch (fragment) {
        case Fragment::CONST_0: return {EMPTY_STACK, INVALID_STACK};
        case Fragment::CONST_1: return {INVALID_STACK, EMPTY_STACK};
        case Fragment::PK_K: return {ZERO_ELEM, signature(keys[0])};
        case Fragment::PK_H: {
            SatisfactionStack key_bytes{ctx.KeyBytes(keys[0])};
            SatisfactionStack sig = signature(keys[0]);
            return {ZERO_ELEM + key_bytes, std::move(sig) + std::move(key_bytes)};
        }
        // A lock that is not met leaves both results invalid: the opcode fails the script, so
        // there is no dissatisfaction to fall back on.
        case Fragment::OLDER: return {INVALID_STACK, ctx.RelativeLockMet(k) ? EMPTY_STACK : INVALID_STACK};
        case Fragment::AFTER: return {INVALID_STACK, ctx.AbsoluteLockMet(k) ? EMPTY_STACK : INVALID_STACK};
        case Fragment::SHA256: return hash_lock(ctx.PreimageSHA256(data, preimage));
        case Fragment::HASH256: return hash_lock(ctx.PreimageHASH256(data, preimage));
        case Fragment::RIPEMD160: return hash_lock(ctx.PreimageRIPEMD160(data, preimage));
        case Fragment::HASH160: return hash_lock(ctx.PreimageHASH160(data, preimage));
        case Fragment::A_WRAPPER:
        case Fragment::S_WRAPPER:
        case Fragment::C_WRAPPER:
        case Fragment::N_WRAPPER: return std::move(subres[0]);
        // The selector goes on top, where OP_DUP and OP_IF look first. The empty element skips X
        // and serves as the false result.
        case Fragment::D_WRAPPER: return {ZERO_ELEM, std::move(subres[0].sat) + ONE_ELEM};
        // A V expression either succeeds or fails the whole script, so it has no dissatisfaction.
        case Fragment::V_WRAPPER: return {INVALID_STACK, std::move(subres[0].sat)};
        case Fragment::J_WRAPPER: {
            // A signature-free dissatisfaction of X could be put in place of the empty element.
            const SatisfactionStack& x_nsat = subres[0].nsat;
            return {SatisfactionStack{ZERO_ELEM}.SetMalleable(x_nsat.available != Availability::NO && !x_nsat.has_sig),
                    std::move(subres[0].sat)};
        }
        case Fragment::AND_V: {
            auto& x = subres[0];
            auto& y = subres[1];
            // X runs first and needs its inputs on top, so Y's come first in the sum. X leaves no
            // result to branch on, hence the only dissatisfaction satisfies X and fails Y. x.sat
            // is copied because the next line still needs it.
            SatisfactionStack nsat = (std::move(y.nsat) + x.sat).SetNonCanon();
            return {std::move(nsat), std::move(y.sat) + std::move(x.sat)};
        }
        case Fragment::AND_B: {
            auto& x = subres[0];
            auto& y = subres[1];
            // Both children run in every case, so a single false result is enough to dissatisfy.
            // The two mixed forms are marked because dissatisfying both children is the intended
            // way. All four stacks are copied here, as x.sat and y.sat are used again below.
            SatisfactionStack nsat = (y.nsat + x.nsat) | (y.sat + x.nsat).SetMalleable().SetNonCanon() |
                                     (y.nsat + x.sat).SetMalleable().SetNonCanon();
            return {std::move(nsat), std::move(y.sat) + std::move(x.sat)};
        }
        case Fragment::OR_B: {
            auto& x = subres[0];
            auto& z = subres[1];
            // OP_BOOLOR accepts one or two true results. Satisfying both is kept as a choice but
            // marked malleable and non-canonical, since one satisfied child is enough.
            SatisfactionStack sat = (z.nsat + x.sat) | (z.sat + x.nsat) | (z.sat + x.sat).SetMalleable().SetNonCanon();
            return {std::move(z.nsat) + std::move(x.nsat), std::move(sat)};
        }
        case Fragment::OR_C: {
            auto& x = subres[0];
            auto& z = subres[1];
            // With X satisfied the second child does not run, and inputs left for it would remain
            // on the stack; hence x.sat stands alone. In the other form X's dissatisfaction is on
            // top because X runs first.
            return {INVALID_STACK, std::move(x.sat) | (std::move(z.sat) + std::move(x.nsat))};
        }
        case Fragment::OR_D: {
            auto& x = subres[0];
            auto& z = subres[1];
            // Copied, not moved: x.nsat and z are used again in the satisfaction below.
            SatisfactionStack nsat = z.nsat + x.nsat;
            return {std::move(nsat), std::move(x.sat) | (std::move(z.sat) + std::move(x.nsat))};
        }
        case Fragment::OR_I: {
            auto& x = subres[0];
            auto& z = subres[1];
            // The selector is added last and so lies on top for OP_IF: ONE_ELEM leads to X,
            // ZERO_ELEM to the second child.
            return {(std::move(x.nsat) + ONE_ELEM) | (std::move(z.nsat) + ZERO_ELEM),
                    (std::move(x.sat) + ONE_ELEM) | (std::move(z.sat) + ZERO_ELEM)};
        }
        case Fragment::ANDOR: {
            auto& x = subres[0];
            auto& y = subres[1];
            auto& z = subres[2];
            // Failing both X and Z is the regular way to dissatisfy. Satisfying X only to fail Y
            // works too but is marked non-canonical. x.sat and x.nsat are copied, as both are
            // moved in the next line.
            SatisfactionStack nsat = (std::move(y.nsat) + x.sat).SetNonCanon() | (std::move(z.nsat) + x.nsat);
            return {std::move(nsat), (std::move(y.sat) + std::move(x.sat)) | (std::move(z.sat) + std::move(x.nsat))};
        }
        case Fragment::MULTI: {
            // best(j): j signatures over the keys, on top of the extra element OP_CHECKMULTISIG consumes.
            std::vector<SatisfactionStack> sigs;
            sigs.reserve(keys.size());
            for (const Key& key : keys) sigs.push_back(signature(key));
            // A key that does not sign contributes EMPTY_STACK, that is, no element at all. The
            // chosen signatures keep the order of the keys, which OP_CHECKMULTISIG requires.
            const CountTable table{ZERO_ELEM, std::vector<SatisfactionStack>(keys.size(), EMPTY_STACK), std::move(sigs)};
            SatisfactionStack nsat = ZERO_ELEM;
            // Together with the first ZERO_ELEM this gives k + 1 empty elements: three for k = 2.
            for (uint32_t i = 0; i < k; ++i) nsat = std::move(nsat) + ZERO_ELEM;
            return {std::move(nsat), table.Build(k, table.Best(k))};
        }
        case Fragment::MULTI_A: {
            // The first key's element must end on top, so the keys are taken last to first.
            std::vector<SatisfactionStack> sigs;
            sigs.reserve(keys.size());
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) sigs.push_back(signature(*it));
            // Unlike in multi, each key consumes an element, so a key that does not sign
            // contributes an empty one.
            const CountTable table{EMPTY_STACK, std::vector<SatisfactionStack>(keys.size(), ZERO_ELEM), std::move(sigs)};
            const Node& node = *this;
            // With k at 0 the all-empty input would be both the satisfaction and the
            // dissatisfaction.
            CHECK_NONFATAL(node.k != 0);
            return {table.Build(0, table.Best(0)), table.Build(k, table.Best(k))};
        }
        case Fragment::THRESH: {
            // best(j) satisfies exactly j children; they are taken last to first so that the first
            // child's inputs end on top.
            std::vector<SatisfactionStack> nsats;
            std::vector<SatisfactionStack> sats;
            nsats.reserve(subres.size());
            sats.reserve(subres.size());
            // nsats and sats are filled in step, so that the same position in both stands for the
            // same child.
            for (auto it = subres.rbegin(); it != subres.rend(); ++it) {
                nsats.push_back(std::move(it->nsat));
                sats.push_back(std::move(it->sat));
            }
            const CountTable table{EMPTY_STACK, std::move(nsats), std::move(sats)};
            SatisfactionStack nsat = INVALID_STACK;
            std::optional<size_t> nsat_count;
            for (size_t i = 0; i <= subres.size(); ++i) {
                // Exactly k satisfied children make the expression true, so k is no candidate
                // here. For a 2-of-3 the counts tried are 0, 1 and 3.
                if (i == k) continue;
                SatisfactionStack candidate = table.Best(i);
                // Satisfying a wrong number of children also dissatisfies, but needlessly.
                if (i != 0) candidate.SetMalleable().SetNonCanon();
                // Candidates are compared as Best returns them, and just the winning count is
                // kept. Build then has to be called for one count instead of for each.
                if (SecondWins(nsat, candidate)) {
                    nsat = std::move(candidate);
                    nsat_count = i;
                }
            }
            // No count is set when no candidate beat INVALID_STACK; nsat then stays invalid and
            // there is nothing to build.
            if (nsat_count) nsat = table.Build(*nsat_count, std::move(nsat));
            return {std::move(nsat), table.Build(k, table.Best(k))};
        }
        }
        Assert(false);
        return {};
    }

    /** The satisfaction rules must agree with the type: a failure here is a bug in one of them. */
    void CheckInputResult(const internal::InputResult& ret) const
    {
        const Type t = node_type;
        const bool nsat_available = ret.nsat.available != Availability::NO;
        const bool sat_available = ret.sat.available != Availability::NO;
        // z promises that the expression takes no input. Sizes are compared for available results
        // only, since an unavailable one need not carry a meaningful stack.
        if (t << "z"_mst) {
            if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 0);
            if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 0);
        }
        // o promises exactly one input element, whether the node is satisfied or not.
        if (t << "o"_mst) {
            if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() == 1);
            if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() == 1);
        }
        // n promises at least one input and, when satisfied, a top element that is not empty; j:
        // relies on that to tell its two cases apart. The size is checked before back() is used,
        // which must not be called on an empty vector.
        if (t << "n"_mst) {
            if (sat_available) CHECK_NONFATAL(ret.sat.stack.size() >= 1);
            if (nsat_available) CHECK_NONFATAL(ret.nsat.stack.size() >= 1);
            if (sat_available) CHECK_NONFATAL(!ret.sat.stack.back().empty());
        }
        // d promises a dissatisfaction that can be built without a signature, so here a missing
        // one is an error and not just skipped.
        if (t << "d"_mst) {
            CHECK_NONFATAL(ret.nsat.available != Availability::NO);
            CHECK_NONFATAL(!ret.nsat.has_sig);
            if (!ret.nsat.malleable) CHECK_NONFATAL(!ret.nsat.non_canon);
        }
        // f is the opposite promise: if a dissatisfaction exists at all, it must contain a
        // signature. The next line asks the same of the satisfaction for s.
        if (t << "f"_mst && nsat_available) CHECK_NONFATAL(ret.nsat.has_sig);
        if (t << "s"_mst && sat_available) CHECK_NONFATAL(ret.sat.has_sig);
        // With both properties a non-malleable dissatisfaction must exist. Parents that combine it
        // with another child's satisfaction depend on this to stay non-malleable themselves.
        if (t << "me"_mst) {
            CHECK_NONFATAL(ret.nsat.available != Availability::NO);
            CHECK_NONFATAL(!ret.nsat.malleable);
        }
        if (t << "m"_mst && sat_available) CHECK_NONFATAL(!ret.sat.malleable);
        // Holds for every type: a satisfaction that goes a needless way must also have been marked
        // malleable, or been beaten by a regular one.
        if (sat_available && !ret.sat.malleable) CHECK_NONFATAL(!ret.sat.non_canon);
    }
};

} // namespace miniscript

#endif // ZELTAR_SCRIPT_MINISCRIPT_H
