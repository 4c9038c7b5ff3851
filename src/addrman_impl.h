// The address manager's entry record. For now only the four parts that the address files store:
// the address record, the source address, the last success and the attempt count.
// Plain value; owned by the address manager, which guards it with its own lock.
#ifndef ZELTAR_ADDRMAN_IMPL_H
#define ZELTAR_ADDRMAN_IMPL_H

#include <netaddress.h>
#include <protocol.h>
#include <serialize.h>

#include <cstdint>

/** One address-manager entry. */
class AddrInfo : public CAddress
{
public:
    /** The peer address from which the entry was first learned. */
    CNetAddr srcAddr;
    /** Seconds since the Unix epoch of the last successful connection; 0 = never. */
    int64_t timeLastSuccess{0};
    /** Failures counted since the last success. */
    int32_t nAttemptCount{0};

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress{addr}, srcAddr{source} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CAddress::Serialize(s);
        const CNetAddr::SerParams source_params{s.template GetParams<CAddress::SerParams>().enc};
        SerParamsStream source_stream{s, source_params};
        srcAddr.Serialize(source_stream);
        ser_writedata64(s, static_cast<uint64_t>(timeLastSuccess));
        ser_writedata32(s, static_cast<uint32_t>(nAttemptCount));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        CAddress::Unserialize(s);
        const CNetAddr::SerParams source_params{s.template GetParams<CAddress::SerParams>().enc};
        SerParamsStream source_stream{s, source_params};
        srcAddr.Unserialize(source_stream);
        timeLastSuccess = static_cast<int64_t>(ser_readdata64(s));
        nAttemptCount = static_cast<int32_t>(ser_readdata32(s));
    }
};

#endif // ZELTAR_ADDRMAN_IMPL_H
