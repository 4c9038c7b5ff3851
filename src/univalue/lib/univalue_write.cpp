// JSON writer: compact or indented text, members in stored order, numbers in stored text.
// Everything is appended to one output string; no per-child strings are built. Write measures the
// text first and takes its buffer once: growing by doubling would hold up to three times a large
// answer's size at the last step.
#include <univalue.h>

#include <array>

namespace {
// Replacement text per byte; empty means the byte is copied. "/" and bytes 0x80-0xFF are copied,
// so the writer neither checks UTF-8 nor escapes non-ASCII characters.
constexpr std::array<std::string_view, 256> ESCAPES{[] {
    std::array<std::string_view, 256> table{};
    constexpr std::string_view control[32]{
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b", "\\t", "\\n", "\\u000b", "\\f", "\\r", "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    for (size_t i = 0; i < 32; ++i) table[i] = control[i];
    table['"'] = "\\\"";
    table['\\'] = "\\\\";
    // DEL is accepted unescaped by the reader but written as an escape, so such a string does not
    // come back byte for byte the same.
    table[0x7F] = "\\u007f";
    return table;
}()};

void AppendEscaped(std::string& out, std::string_view text)
{
    // Start of the bytes not yet copied. For a"b the quote at index 1 flushes "a", appends the
    // escape and moves the start to 2; the final append adds "b".
    size_t run_start{0};
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string_view escape{ESCAPES[static_cast<unsigned char>(text[i])]};
        if (escape.empty()) continue;
        out.append(text, run_start, i - run_start);
        out.append(escape);
        run_start = i + 1;
    }
    // If the last byte was escaped, run_start equals the text's size, which append accepts and
    // treats as nothing to copy.
    out.append(text, run_start, std::string_view::npos);
}

void AppendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    AppendEscaped(out, text);
    out.push_back('"');
}

// Has to agree with AppendQuoted. For a"b it gives 2 + 3 + 1 = 6: two quotes, three bytes and one
// extra byte for the escape.
size_t QuotedSize(std::string_view text)
{
    size_t size{2 + text.size()};
    for (const char c : text) {
        const std::string_view escape{ESCAPES[static_cast<unsigned char>(c)]};
        if (!escape.empty()) size += escape.size() - 1;
    }
    return size;
}

/** The bytes WriteArray or WriteObject adds around count members: brackets, commas, line feeds, indents. */
size_t ContainerFrameSize(size_t count, unsigned int indent_width, unsigned int level)
{
    size_t size{2 + (count == 0 ? 0 : count - 1)};
    // Needs level to be at least 1, since level - 1 is unsigned. Two members at width 2, level 1
    // add 1 + 2 * 3 + 0 = 7 to the 3 compact bytes. With no members the one line feed remains, as
    // the writers put it after the opening bracket even then.
    if (indent_width > 0) size += 1 + count * (size_t{indent_width} * level + 1) + size_t{indent_width} * (level - 1);
    return size;
}
} // namespace

std::string EscapeJsonString(std::string_view text)
{
    std::string out;
    // A guess that avoids most regrowth, not a bound: a control byte can take six bytes, and the
    // string then grows as usual.
    out.reserve(text.size() * 2);
    AppendEscaped(out, text);
    return out;
}

std::string UniValue::Write(unsigned int indent_width, unsigned int indent_level) const
{
    std::string out;
    // Both calls must get the same width and level, or the measured size would not fit the text.
    out.reserve(WrittenSize(indent_width, indent_level));
    WriteTo(out, indent_width, indent_level);
    return out;
}

size_t UniValue::WrittenSize(unsigned int indent_width, unsigned int indent_level) const
{
    // Mirrors WriteTo, WriteArray and WriteObject byte for byte.
    const unsigned int level{indent_level == 0 ? 1 : indent_level};
    switch (m_type) {
    case VNULL: return 4;
    case VOBJ:
    case VARR: {
        // The frozen text serves compact output only. With an indent the value is walked through
        // Children() and Keys(), as WriteArray and WriteObject do.
        if (m_frozen && indent_width == 0) return m_frozen->TextSize();
        const std::vector<UniValue>& children{Children()};
        size_t size{ContainerFrameSize(children.size(), indent_width, level)};
        for (const UniValue& child : children) size += child.WrittenSize(indent_width, level + 1);
        if (m_type == VOBJ) {
            // Each name costs its quoted form and a colon, plus the space after the colon when
            // indenting.
            for (const std::string& key : Keys()) size += QuotedSize(key) + (indent_width > 0 ? 2 : 1);
        }
        return size;
    }
    case VSTR: return QuotedSize(m_text);
    case VNUM: return m_text.size();
    case VBOOL: return m_text == "1" ? 4 : 5;
    }
    return 0;
}

// Appends and never clears out, which lets nested values share one buffer.
void UniValue::WriteTo(std::string& out, unsigned int indent_width, unsigned int indent_level) const
{
    const unsigned int level{indent_level == 0 ? 1 : indent_level};
    switch (m_type) {
    case VNULL: out += "null"; break;
    case VOBJ:
    case VARR:
        if (m_frozen && indent_width == 0) {
            for (const std::string& chunk : m_frozen->text) out += chunk;
        } else if (m_type == VOBJ) {
            WriteObject(indent_width, level, out);
        } else {
            WriteArray(indent_width, level, out);
        }
        break;
    case VSTR: AppendQuoted(out, m_text); break;
    case VNUM: out += m_text; break;
    case VBOOL: out += m_text == "1" ? "true" : "false"; break;
    }
}

void UniValue::WriteArray(unsigned int indent_width, unsigned int indent_level, std::string& out) const
{
    // Level 0 means 1 here as in Write; taken literally, the closing indent would be 2^32 - 1 levels.
    if (indent_level == 0) indent_level = 1;
    const std::vector<UniValue>& children{Children()};
    out.push_back('[');
    if (indent_width > 0) out.push_back('\n');
    for (size_t i = 0; i < children.size(); ++i) {
        if (indent_width > 0) out.append(size_t{indent_width} * indent_level, ' ');
        children[i].WriteTo(out, indent_width, indent_level + 1);
        if (i + 1 != children.size()) out.push_back(',');
        if (indent_width > 0) out.push_back('\n');
    }
    // The closing bracket sits one level further out than the members, which is why the level must
    // not be 0 here.
    if (indent_width > 0) out.append(size_t{indent_width} * (indent_level - 1), ' ');
    out.push_back(']');
}

void UniValue::WriteObject(unsigned int indent_width, unsigned int indent_level, std::string& out) const
{
    // Level 0 means 1 here as in Write; taken literally, the closing indent would be 2^32 - 1 levels.
    if (indent_level == 0) indent_level = 1;
    const std::vector<std::string>& keys{Keys()};
    const std::vector<UniValue>& children{Children()};
    out.push_back('{');
    if (indent_width > 0) out.push_back('\n');
    for (size_t i = 0; i < keys.size(); ++i) {
        if (indent_width > 0) out.append(size_t{indent_width} * indent_level, ' ');
        AppendQuoted(out, keys[i]);
        out.push_back(':');
        if (indent_width > 0) out.push_back(' ');
        // at() throws if a key has no matching child, instead of reading past the list.
        children.at(i).WriteTo(out, indent_width, indent_level + 1);
        if (i + 1 != children.size()) out.push_back(',');
        if (indent_width > 0) out.push_back('\n');
    }
    if (indent_width > 0) out.append(size_t{indent_width} * (indent_level - 1), ' ');
    out.push_back('}');
}

// Counts only the bytes AppendPieces copies into own. Chunks of at least SHARED_PIECE_MIN_SIZE
// count as zero because they are passed on by pointer.
size_t UniValue::OwnPiecesSize() const
{
    // Mirrors AppendPieces as WrittenSize mirrors WriteTo.
    if (m_type != VOBJ && m_type != VARR) return WrittenSize();
    if (m_frozen) {
        size_t size{0};
        for (const std::string& chunk : m_frozen->text) size += chunk.size() < SHARED_PIECE_MIN_SIZE ? chunk.size() : 0;
        return size;
    }
    // Pieces are compact text, hence width 0, for which the level has no effect.
    size_t size{ContainerFrameSize(m_children.size(), 0, 1)};
    for (const UniValue& child : m_children) size += child.OwnPiecesSize();
    for (const std::string& key : m_keys) size += QuotedSize(key) + 1;
    return size;
}

// own_start marks the first byte of own that no piece covers yet. It is passed by reference
// through the recursion, so small values from different depths join into one piece until a shared
// chunk interrupts them.
void UniValue::AppendPieces(std::string& own, std::vector<TextPiece>& pieces, size_t& own_start) const
{
    if (m_type != VOBJ && m_type != VARR) {
        WriteTo(own);
        return;
    }
    if (m_frozen) {
        for (const std::string& chunk : m_frozen->text) {
            if (chunk.size() < SHARED_PIECE_MIN_SIZE) {
                own += chunk;
                continue;
            }
            // The pending bytes must be listed before the chunk to keep the text in order. With
            // own_start 0 and 10 bytes in own, this adds the piece (0, 10) and the next own piece
            // starts at 10. A null pointer means an offset into own, which stays right if own
            // reallocates.
            if (own.size() > own_start) pieces.push_back({nullptr, own_start, own.size() - own_start});
            own_start = own.size();
            // Points at the chunk inside the frozen text without copying it, so that text has to
            // outlive the pieces and stay unchanged.
            pieces.push_back({&chunk, 0, chunk.size()});
        }
        return;
    }
    own.push_back(m_type == VOBJ ? '{' : '[');
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (i > 0) own.push_back(',');
        if (m_type == VOBJ) {
            // Indexed without a check: an object must have a key for every child.
            AppendQuoted(own, m_keys[i]);
            own.push_back(':');
        }
        m_children[i].AppendPieces(own, pieces, own_start);
    }
    own.push_back(m_type == VOBJ ? '}' : ']');
}

void UniValue::WritePieces(std::string& own, std::vector<TextPiece>& pieces) const
{
    // own may already hold bytes. They are kept, and own_start begins after them, so no piece
    // added here covers them.
    own.reserve(own.size() + OwnPiecesSize());
    size_t own_start{own.size()};
    AppendPieces(own, pieces, own_start);
    // Lists what was appended after the last shared chunk, such as closing brackets; without it
    // the text would be cut short.
    if (own.size() > own_start) pieces.push_back({nullptr, own_start, own.size() - own_start});
}
