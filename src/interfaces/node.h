// The interface through which the graphical program drives an in-process node, and the external
// signing devices it lists.
#ifndef ZELTAR_INTERFACES_NODE_H
#define ZELTAR_INTERFACES_NODE_H

#include <cstdint>
#include <memory>
#include <string>

class ExternalSigner;

namespace interfaces {

/** Where the chain stood when start-up finished; the header fields stay 0 without a best header. */
struct BlockAndHeaderTipInfo {
    int block_height{0};
    int64_t block_time{0};
    int header_height{0};
    int64_t header_time{0};
    double verification_progress{0.0};
};

class Node
{
public:
    virtual ~Node() = default;
};

/** One external signing device the node found. */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    /** The device's model name. */
    virtual std::string getName() = 0;
};

std::unique_ptr<ExternalSigner> MakeExternalSigner(::ExternalSigner signer);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_NODE_H
