// The fuzz targets' shared set-up.
#include <test/fuzz/util.h>

#include <key.h>
#include <logging.h>

namespace fuzz {

void SetupQuietProcess(ChainType chain)
{
    // Logging that never starts buffers every line for the life of the process.
    GetLogger().StartWithoutOutput();
    ECC_Start();
    SelectChainParams(chain);
}

} // namespace fuzz
