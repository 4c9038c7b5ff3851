// The interface through which the graphical program drives an in-process node.
#ifndef ZELTAR_INTERFACES_NODE_H
#define ZELTAR_INTERFACES_NODE_H

namespace interfaces {

class Node
{
public:
    virtual ~Node() = default;
};

} // namespace interfaces

#endif // ZELTAR_INTERFACES_NODE_H
