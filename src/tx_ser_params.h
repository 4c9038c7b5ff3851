// The transaction serialization parameter: whether transactions are written and read in the
// extended form that carries the per-input witness stacks. Carried by a parameter-wrapped stream
// (TX_SER_WITH_WITNESS(tx)); constants only, safe from any thread.
#ifndef ZELTAR_TX_SER_PARAMS_H
#define ZELTAR_TX_SER_PARAMS_H

#include <serialize.h>

struct TxSerParams {
    bool with_witness{false};
    SER_PARAMS_OPFUNC
};

static constexpr TxSerParams TX_SER_WITH_WITNESS{.with_witness = true};
static constexpr TxSerParams TX_SER_NO_WITNESS{.with_witness = false};

#endif // ZELTAR_TX_SER_PARAMS_H
