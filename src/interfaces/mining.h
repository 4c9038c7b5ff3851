// The interface through which block producers reach the node.
#ifndef ZELTAR_INTERFACES_MINING_H
#define ZELTAR_INTERFACES_MINING_H

namespace interfaces {

class Mining
{
public:
    virtual ~Mining() = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_MINING_H
