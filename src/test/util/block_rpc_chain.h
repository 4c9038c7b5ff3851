// Test fixture of the block JSON and block statistics tests: a regtest chain of 110 connected
// coinbase-only blocks and a tip (111) whose two transactions spend the coinbase outputs of blocks
// 1 and 2 with witnesses (fees 1,000 and 2,500); a stored block on a side branch, spending block
// 3's coinbase output, that was never connected; a header-only entry above the tip. The blockchain group's commands are called the way
// the server dispatches them, so errors come back as "code: message", and every answer is checked
// against its documentation. Entries changed through Change() and files put aside are restored at
// the end. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_BLOCK_RPC_CHAIN_H
#define ZELTAR_TEST_UTIL_BLOCK_RPC_CHAIN_H

#include <chain.h>
#include <chainparams.h>
#include <flatfile.h>
#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/util/block_index_builder.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

class BlockRPCChain : public ::testing::Test
{
protected:
    static constexpr CAmount FIRST_FEE{1000};
    static constexpr CAmount SECOND_FEE{2500};

    BlockRPCChain()
    {
        // Script objects name addresses in the selected network's form.
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        main.push_back(chain.Genesis());
        std::vector<CBlock> blocks;
        for (int height = 1; height <= 110; ++height) {
            blocks.push_back(chain.MakeBlock(main.back()));
            Connect(blocks.back());
        }
        const std::vector<CMutableTransaction> spends{
            TestChain::SpendAnyoneCanSpend(COutPoint{blocks[0].vtx[0]->GetHash(), 0}, 50 * COIN - FIRST_FEE),
            TestChain::SpendAnyoneCanSpend(COutPoint{blocks[1].vtx[0]->GetHash(), 0}, 50 * COIN - SECOND_FEE),
        };
        spend_block = chain.MakeBlock(main.back(), spends);
        Connect(spend_block);
        const CMutableTransaction side_spend{TestChain::SpendAnyoneCanSpend(COutPoint{blocks[2].vtx[0]->GetHash(), 0}, 50 * COIN - FIRST_FEE)};
        side = chain.Receive(chain.MakeBlock(main[100], {side_spend}));
        header_only = builder.AddHeader(main.back());
        ctx.Chainman(chain.chainman());
    }
    ~BlockRPCChain() override
    {
        for (auto it = m_aside.rbegin(); it != m_aside.rend(); ++it) std::filesystem::rename(it->second, it->first);
        std::lock_guard lock{cs_main};
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) *it->first = it->second;
        blockman().m_have_pruned = false;
    }

    node::BlockManager& blockman() { return chain.chainman().m_blockman; }
    CBlockIndex* tip() { return main.back(); }

    /** The command's answer, dispatched as the server does; a failure throws its error object. */
    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.context = &ctx.node;
        request.method = method;
        EXPECT_TRUE(request.params.Read(params)) << params;
        for (const CRPCCommand& command : BlockchainRPCCommands()) {
            if (command.name != method) continue;
            UniValue result;
            RunRPCCommand(command, request, result, /*last_handler=*/true);
            return result;
        }
        ADD_FAILURE() << method << " is not served";
        return {};
    }
    std::string ErrorOf(const std::string& method, const std::string& params)
    {
        return RPCErrorText([&] { Call(method, params); });
    }
    static std::string Params(const CBlockIndex* entry, const std::string& more = "")
    {
        return "[\"" + entry->GetBlockHash().ToHex() + "\"" + more + "]";
    }

    /** Runs `change` on an entry under cs_main; the fixture restores the entry at the end. */
    void Change(CBlockIndex& entry, const std::function<void(CBlockIndex&)>& change)
    {
        std::lock_guard lock{cs_main};
        m_saved.emplace_back(&entry, entry);
        change(entry);
    }

    /** Moves a file away until the end of the test. */
    void PutAside(const fs::path& file)
    {
        const fs::path aside{fs::PathFromUtf8String(fs::PathToUtf8String(file) + ".aside")};
        std::filesystem::rename(file, aside);
        m_aside.emplace_back(file, aside);
    }

    /** Writes `bytes` as the only block record of a block file of its own; the data position of the record. */
    FlatFilePos WriteRecord(std::span<const std::byte> bytes)
    {
        const FlatFilePos record{m_next_file++, 0};
        AutoFile file{blockman().OpenBlockFile(record)};
        EXPECT_TRUE(file.HasFile());
        file << chain.params().messageStart << static_cast<uint32_t>(bytes.size());
        file.write(bytes);
        EXPECT_EQ(file.Close(), 0);
        return FlatFilePos{record.nFile, node::STORAGE_HEADER_BYTES};
    }
    /** Points the entry's block data at a record (restored at the end). */
    void PointAt(CBlockIndex& entry, const FlatFilePos& pos)
    {
        Change(entry, [&](CBlockIndex& e) {
            e.nFile = pos.nFile;
            e.nDataPos = pos.nPos;
        });
    }

    TestChain chain;
    BlockIndexBuilder builder{chain};
    std::vector<CBlockIndex*> main;
    CBlock spend_block;
    CBlockIndex* side{nullptr};
    CBlockIndex* header_only{nullptr};
    LentNodeContext ctx;
    DocCheckOn doc_check;

private:
    void Connect(const CBlock& block)
    {
        const BlockValidationState state{chain.ConnectToTip(block)};
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        main.push_back(chain.Lookup(block.GetHash()));
    }

    std::vector<std::pair<CBlockIndex*, CBlockIndex>> m_saved;
    std::vector<std::pair<fs::path, fs::path>> m_aside;
    int m_next_file{90};
};

#endif // ZELTAR_TEST_UTIL_BLOCK_RPC_CHAIN_H
