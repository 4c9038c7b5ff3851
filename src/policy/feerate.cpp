#include <policy/feerate.h>

#include <tinyformat.h>
#include <util/int128.h>

namespace {

/** Below this fee, fee × any 32-bit size fits 64 bits and the cheap unsigned division is exact. */
constexpr CAmount FAST_PATH_FEE_LIMIT{CAmount{1} << 33};

bool TakesFastPath(CAmount fee, int64_t factor)
{
    return fee >= 0 && fee < FAST_PATH_FEE_LIMIT && factor >= 0;
}

/** The magnitude of a signed amount, well defined for the 64-bit minimum too. */
uint64_t Magnitude(CAmount value)
{
    return value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

} // namespace

CAmount CFeeRate::GetFee(int32_t vbytes) const noexcept
{
    if (m_size == 0) return 0;
    CAmount result;
    if (TakesFastPath(m_fee, vbytes)) {
        const uint64_t product{static_cast<uint64_t>(m_fee) * static_cast<uint64_t>(vbytes)};
        const uint64_t size{static_cast<uint64_t>(m_size)};
        result = static_cast<CAmount>(product / size + (product % size != 0 ? 1 : 0));
    } else {
        const Int128 product{Int128{m_fee} * vbytes};
        result = static_cast<CAmount>(product / m_size + (product % m_size > 0 ? 1 : 0));
    }
    // A negative rate never asks exactly nothing of a non-empty size.
    if (result == 0 && vbytes != 0 && m_fee < 0) return -1;
    return result;
}

CAmount CFeeRate::GetFeePerK() const noexcept
{
    if (m_size == 0) return 0;
    if (TakesFastPath(m_fee, 1000)) {
        return static_cast<CAmount>(static_cast<uint64_t>(m_fee) * 1000 / static_cast<uint64_t>(m_size));
    }
    const Int128 product{Int128{m_fee} * 1000};
    return static_cast<CAmount>(product / m_size - (product % m_size < 0 ? 1 : 0));
}

std::string CFeeRate::ToString(FeeRateFormat format) const
{
    const CAmount per_k{GetFeePerK()};
    // Sign and digits apart: a negative rate reads "-0.005", not a minus inside the fraction.
    const char* sign{per_k < 0 ? "-" : ""};
    const uint64_t magnitude{Magnitude(per_k)};
    switch (format) {
    case FeeRateFormat::ZLET_VB:
        return tinyformat::FormatToString("%s%d.%03d %s/vB", sign, magnitude / 1000, magnitude % 1000, CURRENCY_ATOM);
    case FeeRateFormat::ZLT_KVB:
        break;
    }
    return tinyformat::FormatToString("%s%d.%08d %s/kvB", sign, magnitude / 100'000'000, magnitude % 100'000'000, CURRENCY_UNIT);
}

std::strong_ordering operator<=>(const CFeeRate& a, const CFeeRate& b) noexcept
{
    // The empty rate orders as the zero rate {0, 1}: a zero size would make it equal to everything.
    const int32_t a_size{a.m_size == 0 ? 1 : a.m_size};
    const int32_t b_size{b.m_size == 0 ? 1 : b.m_size};
    return Int128{a.m_fee} * b_size <=> Int128{b.m_fee} * a_size;
}
