// CFeeRate: the price per virtual byte in which every relay, dust, incremental, block-minimum and
// estimated rate is stated, kept as the exact fraction of a fee and the size that paid it. Used by
// policy, the pool, block assembly, fee estimation, the wallet and RPC. A plain value: thread-safe.
#ifndef ZELTAR_POLICY_FEERATE_H
#define ZELTAR_POLICY_FEERATE_H

#include <consensus/amount.h>

#include <compare>
#include <cstdint>
#include <string>

enum class FeeRateFormat {
    ZLT_KVB = 0, //!< ZLT per 1000 virtual bytes, eight decimals
    ZLET_VB = 1, //!< zlettins per virtual byte, three decimals
};

/**
 * A fee over a size in virtual bytes, never reduced. The empty rate {0, 0} asks no fee, reads as
 * zero and orders as the zero rate, so sorted containers of rates stay well defined.
 */
class CFeeRate
{
public:
    /** The empty rate. */
    constexpr CFeeRate() noexcept = default;
    /** The rate of fee_per_k zlettins per 1000 virtual bytes: {fee_per_k, 1000}. */
    constexpr explicit CFeeRate(CAmount fee_per_k) noexcept : m_fee{fee_per_k}, m_size{1000} {}
    /** {fee, size}; the empty rate when size is 0 or negative. */
    constexpr CFeeRate(CAmount fee, int32_t size) noexcept : m_fee{size > 0 ? fee : 0}, m_size{size > 0 ? size : 0} {}

    /** The fee this rate asks of vbytes, rounded up; never 0 for a negative rate and a non-empty size. */
    CAmount GetFee(int32_t vbytes) const noexcept;
    /** The fee of 1000 virtual bytes, rounded down; 0 for the empty rate. */
    CAmount GetFeePerK() const noexcept;
    std::string ToString(FeeRateFormat format = FeeRateFormat::ZLT_KVB) const;

    CAmount Fee() const noexcept { return m_fee; }
    int32_t Size() const noexcept { return m_size; }

    /** Exact comparison of the fractions by 128-bit cross products. */
    friend std::strong_ordering operator<=>(const CFeeRate& a, const CFeeRate& b) noexcept;
    friend bool operator==(const CFeeRate& a, const CFeeRate& b) noexcept { return (a <=> b) == 0; }

private:
    CAmount m_fee{0};
    int32_t m_size{0}; //!< 0 only in the empty rate
};

#endif // ZELTAR_POLICY_FEERATE_H
