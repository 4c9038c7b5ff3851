/*
 * Computes the header hash and renders a block as text, transactions included.
 */
#include <primitives/block.h>

#include <hash.h>
#include <tinyformat.h>

uint256 CBlockHeader::GetHash() const
{
    // Even when called on a CBlock, *this is a CBlockHeader here, so vtx stays out of the hash.
    return (HashWriter{} << *this).GetHash();
}

std::string CBlock::ToString() const
{
    std::string str = tinyformat::FormatToString(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
        GetHash().ToString(), nVersion, hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime, nBits, nNonce, vtx.size());
    for (const CTransactionRef& tx : vtx) {
        str += "  " + tx->ToString() + "\n";
    }
    return str;
}
