// Bit-level writing to a byte stream, most significant bit of each byte first: the encoder of
// compact block filters writes its Golomb-Rice codes through it. Borrows the stream, which must
// outlive it; one thread at a time. Call Flush once at the end, or the last partial byte is lost.
#ifndef ZELTAR_UTIL_BITWRITER_H
#define ZELTAR_UTIL_BITWRITER_H

#include <serialize.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

template <typename OStream>
class MsbBitWriter
{
    OStream& m_ostream;
    /** The byte being filled; bits not yet written are zero. */
    uint8_t m_buffer{0};
    /** Bits of m_buffer already filled, 0..7 between calls. */
    int m_offset{0};

public:
    explicit MsbBitWriter(OStream& ostream) : m_ostream{ostream} {}

    /**
     * Appends the low nbits bits (0..64) of data, the most significant first. A count outside that
     * range throws std::out_of_range before anything is written.
     */
    void Write(uint64_t data, int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_offset, nbits);
            const auto chunk = static_cast<uint8_t>((data >> (nbits - bits)) & ((1U << bits) - 1));
            m_buffer |= static_cast<uint8_t>(chunk << (8 - m_offset - bits));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    /** Emits a partly filled byte, its unused low bits zero; nothing when the bits end on a byte. */
    void Flush()
    {
        if (m_offset == 0) return;
        ser_writedata8(m_ostream, m_buffer);
        m_buffer = 0;
        m_offset = 0;
    }
};

#endif // ZELTAR_UTIL_BITWRITER_H
