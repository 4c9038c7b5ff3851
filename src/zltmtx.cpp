#include <zltmtx.h>

void ProcessZLTMTx(const CTransaction&, const CCoinsViewCache&, const Consensus::Params&, int, int64_t,
                   MinerRegistryOverlay&)
{
}
