// A node context that holds a chain-state manager it does not own, for RPC requests in tests; the
// manager is handed back before the context is destroyed. Test-only.
#ifndef ZELTAR_TEST_UTIL_LENT_CHAINMAN_H
#define ZELTAR_TEST_UTIL_LENT_CHAINMAN_H

#include <node/context.h>
#include <validation.h>

#include <any>

class LentChainman
{
public:
    explicit LentChainman(ChainstateManager& chainman) { m_node.chainman.reset(&chainman); }
    ~LentChainman() { (void)m_node.chainman.release(); }
    LentChainman(const LentChainman&) = delete;
    LentChainman& operator=(const LentChainman&) = delete;

    /** What a request's context holds. */
    std::any Context() { return &m_node; }

private:
    node::NodeContext m_node;
};

#endif // ZELTAR_TEST_UTIL_LENT_CHAINMAN_H
