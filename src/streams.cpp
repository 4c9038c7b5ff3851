#include <streams.h>

#include <logging.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>
#include <util/syserror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <utility>

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        const off_t pos{::ftello(m_file)};
        if (pos >= 0) m_position = pos;
    }
}

// Any reader may have opened a file that a wallet loaded meanwhile: a plain close would drop the
// wallet database's locks.
AutoFile::~AutoFile()
{
    if (m_file != nullptr && CloseKeepingSQLiteLocks(std::exchange(m_file, nullptr)) != 0) {
        LogError("Failed to close file: %s", FormatSystemError(errno));
    }
}

int AutoFile::Close()
{
    if (m_file == nullptr) return 0;
    return CloseKeepingSQLiteLocks(std::exchange(m_file, nullptr));
}

size_t AutoFile::ReadRaw(std::span<std::byte> dst)
{
    if (m_file == nullptr) throw StreamError("AutoFile::read: file handle is nullptr");
    const size_t ret{std::fread(dst.data(), 1, dst.size(), m_file)};
    if (m_obfuscation) {
        if (!m_position) throw StreamError("AutoFile::read: position unknown");
        m_obfuscation.Apply(dst.first(ret), *m_position);
    }
    if (m_position) *m_position += ret;
    return ret;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (ReadRaw(dst) != dst.size()) {
        throw StreamError(std::feof(m_file) ? "AutoFile::read: end of file" : "AutoFile::read: fread failed");
    }
}

void AutoFile::ignore(size_t num_bytes)
{
    if (m_file == nullptr) throw StreamError("AutoFile::ignore: file handle is nullptr");
    std::array<std::byte, 4096> scratch;
    while (num_bytes > 0) {
        const size_t chunk{std::min(num_bytes, scratch.size())};
        const size_t got{std::fread(scratch.data(), 1, chunk, m_file)};
        // Count a partial chunk too: the position must stay the file's, or keyed reads would
        // use the wrong key bytes afterwards.
        if (m_position) *m_position += got;
        if (got != chunk) {
            throw StreamError(std::feof(m_file) ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed");
        }
        num_bytes -= chunk;
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw StreamError("AutoFile::write: file handle is nullptr");
    if (!m_obfuscation) {
        if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
            throw StreamError("AutoFile::write: write failed");
        }
        if (m_position) *m_position += src.size();
        return;
    }
    std::array<std::byte, 4096> scratch;
    while (!src.empty()) {
        const size_t chunk{std::min(src.size(), scratch.size())};
        std::copy_n(src.begin(), chunk, scratch.begin());
        write_buffer(std::span{scratch}.first(chunk));
        src = src.subspan(chunk);
    }
}

void AutoFile::write_buffer(std::span<std::byte> src)
{
    if (m_file == nullptr) throw StreamError("AutoFile::write_buffer: file handle is nullptr");
    if (m_obfuscation) {
        if (!m_position) throw StreamError("AutoFile::write_buffer: obfuscation position unknown");
        m_obfuscation.Apply(src, *m_position);
    }
    if (std::fwrite(src.data(), 1, src.size(), m_file) != src.size()) {
        throw StreamError("AutoFile::write_buffer: write failed");
    }
    if (m_position) *m_position += src.size();
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw StreamError("AutoFile::seek: file handle is nullptr");
    if (::fseeko(m_file, offset, origin) != 0) {
        throw StreamError(std::feof(m_file) ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed");
    }
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        const off_t pos{::ftello(m_file)};
        if (pos < 0) throw StreamError("AutoFile::seek: ftell failed");
        m_position = pos;
    }
}

int64_t AutoFile::tell() const
{
    if (!m_position) throw StreamError("AutoFile::tell: position unknown");
    return *m_position;
}

int64_t AutoFile::size()
{
    if (m_file == nullptr) throw StreamError("AutoFile::size: file handle is nullptr");
    const int64_t current{tell()};
    seek(0, SEEK_END);
    const int64_t file_size{tell()};
    seek(current, SEEK_SET);
    return file_size;
}

bool AutoFile::Commit()
{
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::TruncateTo(unsigned int length)
{
    return m_file != nullptr && TruncateFile(m_file, length);
}

BufferedFileWriter::BufferedFileWriter(AutoFile& file, uint32_t size) : m_dst{file}, m_buf(size)
{
    Assert(size > 0);
}

BufferedFileWriter::~BufferedFileWriter()
{
    try {
        flush();
    } catch (const std::exception& e) {
        LogError("Failed to write buffered data to file: %s", e.what());
    }
}

void BufferedFileWriter::WriteLarge(std::span<const std::byte> src)
{
    while (!src.empty()) {
        const size_t chunk{std::min(src.size(), m_buf.size() - m_buf_pos)};
        std::copy_n(src.data(), chunk, m_buf.data() + m_buf_pos);
        m_buf_pos += chunk;
        src = src.subspan(chunk);
        if (m_buf_pos == m_buf.size()) flush();
    }
}

void BufferedFileWriter::flush()
{
    if (m_buf_pos == 0) return;
    // Emptied before the write: write_buffer masks in place, so a failed buffer must never be
    // handed over a second time.
    const size_t filled{std::exchange(m_buf_pos, 0)};
    m_dst.write_buffer(std::span{m_buf}.first(filled));
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t size, uint64_t rewind) : m_src{file}, m_buf(size), m_rewind{rewind}
{
    // Fill stops short of the rewind window, so a window as large as the ring leaves no room to read.
    Assert(rewind < size);
    // A reader over no file is the caller's fault, not an end of data to be passed over.
    if (!m_src.HasFile()) throw StreamError("BufferedFile: file handle is nullptr");
}

void BufferedFile::Fill()
{
    const uint32_t ring_pos{static_cast<uint32_t>(nSrcPos % m_buf.size())};
    const uint32_t room{std::min(static_cast<uint32_t>(m_buf.size()) - ring_pos, static_cast<uint32_t>(m_buf.size() - m_rewind))};
    const size_t got{m_src.ReadRaw(std::span{m_buf}.subspan(ring_pos, room))};
    if (got == 0) throw StreamError(m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed");
    nSrcPos += got;
}

void BufferedFile::ReadOrSkip(std::byte* dst, size_t n)
{
    // The whole request is tested at once, so a read crossing the limit copies nothing.
    if (m_read_pos + n > m_read_limit) throw StreamError("Attempt to position past buffer limit");
    while (n > 0) {
        if (m_read_pos == nSrcPos) Fill();
        const size_t ring_pos{static_cast<size_t>(m_read_pos % m_buf.size())};
        const size_t chunk{static_cast<size_t>(std::min<uint64_t>({n, m_buf.size() - ring_pos, nSrcPos - m_read_pos}))};
        if (dst != nullptr) {
            std::copy_n(m_buf.data() + ring_pos, chunk, dst);
            dst += chunk;
        }
        m_read_pos += chunk;
        n -= chunk;
    }
}

bool BufferedFile::SetPos(uint64_t pos)
{
    Assert(m_read_pos <= nSrcPos);
    // The last size bytes before nSrcPos are still in the ring.
    if (pos + m_buf.size() < nSrcPos) {
        m_read_pos = nSrcPos - m_buf.size();
        return false;
    }
    if (pos > nSrcPos) {
        m_read_pos = nSrcPos;
        return false;
    }
    m_read_pos = pos;
    return true;
}

bool BufferedFile::SetLimit(uint64_t pos)
{
    if (pos < m_read_pos) return false;
    m_read_limit = pos;
    return true;
}

bool BufferedFile::FindByte(std::byte byte, const std::function<bool()>& stop)
{
    while (true) {
        if (m_read_pos == nSrcPos) {
            if (stop()) return false;
            Fill();
        }
        const size_t ring_pos{static_cast<size_t>(m_read_pos % m_buf.size())};
        const size_t available{static_cast<size_t>(std::min<uint64_t>(m_buf.size() - ring_pos, nSrcPos - m_read_pos))};
        const std::byte* const start{m_buf.data() + ring_pos};
        const std::byte* const found{std::find(start, start + available, byte)};
        m_read_pos += static_cast<uint64_t>(found - start);
        if (found != start + available) return true;
    }
}

void BufferedFile::SkipTo(uint64_t pos)
{
    Assert(pos >= m_read_pos);
    ReadOrSkip(nullptr, static_cast<size_t>(pos - m_read_pos));
}

void ChunkedFileReader::ReadBeyondBuffer(std::span<std::byte> dst)
{
    const size_t buffered{std::min(dst.size(), m_buf.size() - m_buf_pos)};
    std::copy_n(m_buf.data() + m_buf_pos, buffered, dst.data());
    m_buf_pos += buffered;
    dst = dst.subspan(buffered);
    if (dst.empty()) return;
    Assert(m_buf_pos == m_buf.size());
    // The rest straight into the destination: no second copy through the buffer.
    m_src.read(dst);
    m_buf.resize(m_capacity);
    m_buf.resize(m_src.ReadRaw(m_buf));
    m_buf_pos = 0;
}
