// The interface through which the graphical program drives an in-process node, and the external
// signing devices it lists.
#ifndef ZELTAR_INTERFACES_NODE_H
#define ZELTAR_INTERFACES_NODE_H

#include <memory>
#include <string>

class ExternalSigner;

namespace interfaces {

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
