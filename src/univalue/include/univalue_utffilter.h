// Builds the text of a JSON string while the reader scans it: checks that raw bytes form UTF-8
// of code points up to U+10FFFF and that surrogates (escaped or raw) come in pairs, and writes
// the decoded text as UTF-8.
// One filter per string, owned by the tokeniser; it appends to a buffer it does not own.
#ifndef ZELTAR_UNIVALUE_UTFFILTER_H
#define ZELTAR_UNIVALUE_UTFFILTER_H

#include <cstdint>
#include <string>

class JSONStringUTF8Filter
{
public:
    explicit JSONStringUTF8Filter(std::string& output) : m_output{output} {}

    /** A raw byte of the string, or the byte a one-character escape stands for. */
    void PushByte(unsigned char byte)
    {
        if (m_pending_bits == 0) {
            if (byte < 0x80) {
                // Only the low half may follow a high surrogate.
                if (m_high_surrogate != 0) {
                    m_valid = false;
                } else {
                    m_output.push_back(static_cast<char>(byte));
                }
            } else if (byte < 0xC0) {
                m_valid = false; // continuation byte without a lead byte
            } else if (byte < 0xE0) {
                StartSequence(byte & 0x1F, 6);
            } else if (byte < 0xF0) {
                StartSequence(byte & 0x0F, 12);
            } else if (byte < 0xF8) {
                StartSequence(byte & 0x07, 18);
            } else {
                m_valid = false;
            }
            return;
        }
        if ((byte & 0xC0) != 0x80) m_valid = false;
        m_pending_bits -= 6;
        m_code_point |= uint32_t{byte & 0x3Fu} << m_pending_bits;
        // Overlong forms are accepted on purpose; the code point is written back in shortest form.
        if (m_pending_bits == 0) AcceptCodePoint(m_code_point);
    }

    /** Bytes 0x20-0x7F other than quote and backslash, as if pushed one by one; the reader's fast path. */
    void PushPlainBytes(const char* begin, const char* end)
    {
        if (m_pending_bits == 0 && m_high_surrogate == 0) {
            m_output.append(begin, end);
        } else {
            for (const char* p = begin; p != end; ++p) PushByte(static_cast<unsigned char>(*p));
        }
    }

    /** The value of one \u escape. */
    void PushCodePoint(uint32_t code_point)
    {
        if (m_pending_bits != 0) m_valid = false;
        AcceptCodePoint(code_point);
    }

    /** True when the string may close here: nothing invalid seen, no sequence or pair left open. */
    bool Finalize() const { return m_valid && m_pending_bits == 0 && m_high_surrogate == 0; }

private:
    static constexpr uint32_t MAX_CODE_POINT{0x10FFFF};

    void StartSequence(uint32_t lead_bits, int pending_bits)
    {
        m_code_point = lead_bits << pending_bits;
        m_pending_bits = pending_bits;
    }

    void AcceptCodePoint(uint32_t code_point)
    {
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (m_high_surrogate != 0) {
                m_valid = false;
            } else {
                m_high_surrogate = code_point;
            }
        } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            if (m_high_surrogate != 0) {
                AppendCodePoint(0x10000 + ((m_high_surrogate - 0xD800) << 10) + (code_point - 0xDC00));
                m_high_surrogate = 0;
            } else {
                m_valid = false;
            }
        } else if (m_high_surrogate != 0) {
            m_valid = false;
        } else if (code_point > MAX_CODE_POINT) {
            // What four bytes can carry beyond U+10FFFF is no character (RFC 3629): a strict
            // reader of the answer would refuse it, so it is refused like broken UTF-8.
            m_valid = false;
        } else {
            AppendCodePoint(code_point);
        }
    }

    /** Shortest form of a code point up to MAX_CODE_POINT. */
    void AppendCodePoint(uint32_t code_point)
    {
        if (code_point <= 0x7F) {
            m_output.push_back(static_cast<char>(code_point));
        } else if (code_point <= 0x7FF) {
            m_output.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
            m_output.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point <= 0xFFFF) {
            m_output.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
            m_output.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            m_output.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            m_output.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
            m_output.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            m_output.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            m_output.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }

    std::string& m_output;
    bool m_valid{true};
    // Code point being assembled from a multi-byte sequence, and its payload bits still to come.
    uint32_t m_code_point{0};
    int m_pending_bits{0};
    // First half of a surrogate pair waiting for its second half; 0 when none is open.
    uint32_t m_high_surrogate{0};
};

#endif // ZELTAR_UNIVALUE_UTFFILTER_H
