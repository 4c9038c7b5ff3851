#include <init/initload.h>

#include <common/args.h>
#include <node/blockimport.h>
#include <node/context.h>
#include <node/mempool_persist.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/thread.h>
#include <validation.h>

#include <mutex>
#include <thread>

void StartInitLoadThread(node::NodeContext& node, std::vector<fs::path> import_files)
{
    node.load_thread = std::thread{util::TraceThread, "initload", [&node, files = std::move(import_files)] {
        ChainstateManager& chainman{*Assert(node.chainman)};
        node::ChainstateManagerImportTarget target{chainman};
        node::ImportBlocks(target, files);
        {
            std::lock_guard lock{cs_main};
            chainman.UpdateIBDStatus();
        }
        if (node.args->GetOptionBoolOr("-stopafterblockimport", false)) {
            node.shutdown_request();
            return;
        }
        Chainstate& chainstate{chainman.ActiveChainstate()};
        if (node.mempool) {
            node::LoadMempool(*node.mempool, node::ShouldPersistMempool(*node.args) ? node::MempoolPath(*node.args) : fs::path{}, chainstate, {});
            node.mempool->MarkLoadTried(!chainman.m_interrupt);
        }
    }};
}

bool StartIndexBackgroundSync(node::NodeContext&) { return true; }
