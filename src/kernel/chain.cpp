#include <kernel/chain.h>

#include <chain.h>
#include <validation.h>

#include <mutex>

namespace kernel {

interfaces::BlockInfo MakeBlockInfo(const CBlockIndex* index, const CBlock* data)
{
    static const uint256 NO_HASH{};
    interfaces::BlockInfo info{index ? *index->phashBlock : NO_HASH};
    if (index) {
        info.prev_hash = index->pprev ? index->pprev->phashBlock : nullptr;
        info.height = index->nHeight;
        info.chain_time_max = index->nMaxTime;
        std::lock_guard lock{cs_main};
        info.file_number = index->nFile;
        info.data_pos = index->nDataPos;
    }
    info.data = data;
    return info;
}

} // namespace kernel
