// Bit-level reading of a byte stream, most significant bit of each byte first; the decoder of
// compact block filters reads its Golomb-Rice codes through it. Borrows the stream, which must
// outlive it; one thread at a time.
#ifndef ZELTAR_UTIL_BITREADER_H
#define ZELTAR_UTIL_BITREADER_H

#include <serialize.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

template <typename IStream>
class MsbBitReader
{
    IStream& m_istream;
    /** The byte being consumed. */
    uint8_t m_buffer{0};
    /** Bits of m_buffer already consumed, 0..8; 8 means the next bit needs a new byte. */
    int m_offset{8};

public:
    explicit MsbBitReader(IStream& istream) : m_istream{istream} {}

    /**
     * The next nbits bits (0..64), the first read the most significant. A count outside that
     * range throws std::out_of_range before anything is read; running out of bytes throws the
     * stream's end-of-data failure.
     */
    uint64_t Read(int nbits)
    {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_buffer = ser_readdata8(m_istream);
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data = (data << bits) | (static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits));
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }
};

#endif // ZELTAR_UTIL_BITREADER_H
