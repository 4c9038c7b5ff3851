#include <util/double_bits.h>

#include <cmath>
#include <limits>

namespace {
constexpr uint64_t SIGN_BIT{0x8000000000000000};
constexpr uint64_t INFINITY_BITS{0x7ff0000000000000};
constexpr uint64_t CANONICAL_NAN_BITS{0x7ff8000000000000};
constexpr uint64_t FRACTION_MASK{0x000fffffffffffff};
} // namespace

uint64_t EncodeDoubleBits(double value)
{
    if (std::isnan(value)) return CANONICAL_NAN_BITS;
    const uint64_t sign{std::signbit(value) ? SIGN_BIT : 0};
    if (std::isinf(value)) return sign | INFINITY_BITS;
    if (value == 0) return sign;
    int exponent;
    const double fraction{std::frexp(std::fabs(value), &exponent)};
    // fraction is in [0.5, 1) with at most 53 significant bits, so this product is exact.
    const uint64_t mantissa{static_cast<uint64_t>(std::llround(std::ldexp(fraction, 53)))};
    if (exponent < -1021) {
        if (exponent < -1084) return sign;
        return sign | (mantissa >> (-1021 - exponent));
    }
    if (exponent > 1024) return sign | INFINITY_BITS;
    return sign | (static_cast<uint64_t>(exponent + 1022) << 52) | (mantissa & FRACTION_MASK);
}

double DecodeDoubleBits(uint64_t bits)
{
    const double sign{(bits & SIGN_BIT) ? -1.0 : 1.0};
    bits &= ~SIGN_BIT;
    if (bits == 0) return std::copysign(0.0, sign);
    if (bits == INFINITY_BITS) return std::copysign(std::numeric_limits<double>::infinity(), sign);
    const int exponent{static_cast<int>(bits >> 52)};
    const uint64_t fraction{bits & FRACTION_MASK};
    if (exponent == 2047) return std::numeric_limits<double>::quiet_NaN();
    if (exponent == 0) return sign * std::ldexp(static_cast<double>(fraction), -1074);
    return sign * std::ldexp(static_cast<double>(fraction + (uint64_t{1} << 52)), exponent - 1075);
}
