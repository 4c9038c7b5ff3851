// The simplest interface the programs' interface factory hands out: it returns what it is
// given, so a caller can check that a call through the interface layer arrives and comes back.
// Stateless; any thread may call it.
#ifndef ZELTAR_INTERFACES_ECHO_H
#define ZELTAR_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

class Echo
{
public:
    virtual ~Echo() = default;
    /** The text, byte for byte. */
    virtual std::string echo(const std::string& echo) = 0;
};

std::unique_ptr<Echo> MakeEcho();

} // namespace interfaces

#endif // ZELTAR_INTERFACES_ECHO_H
