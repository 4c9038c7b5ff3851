/*
 * Each function runs a fresh sponge through absorb, Finish and squeeze, while MatrixXof stops
 * after Finish and leaves its caller to draw blocks.
 */
#include <crypto/mlkem_sponge.h>

#include <util/check.h>

namespace mlkem {

void H(std::span<const unsigned char> in, std::span<unsigned char, 32> out)
{
    Sha3_256Sponge sponge;
    sponge.Absorb(in).Finish();
    sponge.Squeeze(out);
}

// The inputs are joined without a length or separator, so only their concatenation affects the
// result.
void G(std::span<const unsigned char> a, std::span<const unsigned char> b, std::span<unsigned char, 64> out)
{
    Sha3_512Sponge sponge;
    sponge.Absorb(a).Absorb(b).Finish();
    sponge.Squeeze(out);
}

void J(std::span<const unsigned char> a, std::span<const unsigned char> b, std::span<unsigned char, 32> out)
{
    Shake256Sponge sponge;
    sponge.Absorb(a).Absorb(b).Finish();
    sponge.Squeeze(out);
}

void PRF(unsigned eta, std::span<const unsigned char, 32> s, uint8_t b, std::span<unsigned char> out)
{
    Assert(out.size() == 64 * eta);
    Shake256Sponge sponge;
    sponge.Absorb(s).Absorb(std::span{&b, 1}).Finish();
    sponge.Squeeze(out);
}

MatrixXof::MatrixXof(std::span<const unsigned char, 32> rho, uint8_t j, uint8_t i)
{
    // The column index j goes in before i; swapping them would yield the transposed matrix.
    const unsigned char indices[2]{j, i};
    m_sponge.Absorb(rho).Absorb(indices).Finish();
}

} // namespace mlkem
