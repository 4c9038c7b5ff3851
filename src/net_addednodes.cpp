// The operator's added nodes (-addnode and the addnode RPC): the list, its report, and the "addcon"
// thread that keeps every unconnected entry dialled as a manual connection within its own 8 slots.
#include <net_node.h>

#include <netbase.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <map>
#include <utility>

namespace {
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds ADDED_NODE_SPACING{500};
constexpr std::chrono::seconds ADDED_NODE_RETRY{60};
constexpr std::chrono::seconds ADDED_NODE_IDLE{2};
} // namespace

bool CConnman::AddAddedNode(const AddedNodeEntry& entry)
{
    // Numeric only: a host name gives an invalid service, so names are compared as texts.
    const CService resolved{LookupNumeric(entry.m_text, GetDefaultPort(entry.m_text))};
    const std::lock_guard lock{m_added_nodes_mutex};
    for (const AddedNodeEntry& existing : m_added_nodes) {
        if (existing.m_text == entry.m_text) return false;
        if (resolved.IsValid() && LookupNumeric(existing.m_text, GetDefaultPort(existing.m_text)) == resolved) return false;
    }
    m_added_nodes.push_back(entry);
    return true;
}

bool CConnman::DropAddedNode(const std::string& text)
{
    const std::lock_guard lock{m_added_nodes_mutex};
    for (auto it{m_added_nodes.begin()}; it != m_added_nodes.end(); ++it) {
        if (it->m_text == text) {
            m_added_nodes.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<AddedNodeStatus> CConnman::ListAddedNodes(bool include_connected) const
{
    std::vector<AddedNodeStatus> rows;
    std::vector<AddedNodeEntry> entries;
    {
        const std::lock_guard lock{m_added_nodes_mutex};
        entries = m_added_nodes;
    }
    rows.reserve(entries.size());

    std::map<CService, bool> by_addr;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        const std::lock_guard lock{m_nodes_mutex};
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_addr.IsValid()) by_addr[pnode->m_addr] = pnode->IsInboundConn();
            if (!pnode->m_addr_name.empty()) by_name[pnode->m_addr_name] = {pnode->IsInboundConn(), pnode->m_addr};
        }
    }

    for (const AddedNodeEntry& entry : entries) {
        const CService service{FlipIPv6ToCJDNSIfReachable(LookupNumeric(entry.m_text, GetDefaultPort(entry.m_text)))};
        AddedNodeStatus row{entry, CService{}, false, false};
        if (service.IsValid()) {
            if (const auto it{by_addr.find(service)}; it != by_addr.end()) {
                if (!include_connected) continue;
                row.m_resolved = service;
                row.m_connected = true;
                row.m_is_inbound = it->second;
            }
        } else if (const auto it{by_name.find(entry.m_text)}; it != by_name.end()) {
            if (!include_connected) continue;
            row.m_resolved = it->second.second;
            row.m_connected = true;
            row.m_is_inbound = it->second.first;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void CConnman::RunAddedConnections()
{
    while (true) {
        SemaphoreGrant grant{*m_added_slots};
        bool tried{false};
        for (const AddedNodeStatus& row : ListAddedNodes(/*include_connected=*/false)) {
            if (!grant) break;
            tried = true;
            OpenNetworkConnection(CAddress{}, /*fCountFailure=*/false, std::move(grant), row.m_entry.m_text.c_str(),
                                  ConnectionType::MANUAL, row.m_entry.m_use_v2);
            if (!m_network_interrupt->SleepFor(ADDED_NODE_SPACING)) return;
            // A failed attempt still holds its slot here: it is given back only after the next
            // one was asked for, so a pass with every other slot taken ends rather than retries.
            SemaphoreGrant next{*m_added_slots, /*try_acquire=*/true};
            grant = std::move(next);
        }
        PerformReconnections();
        if (!m_network_interrupt->SleepFor(tried ? std::chrono::milliseconds{ADDED_NODE_RETRY} : std::chrono::milliseconds{ADDED_NODE_IDLE})) return;
    }
}
