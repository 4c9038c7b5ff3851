#!/usr/bin/python3
"""prioritisetransaction and getprioritisedtransactions for transactions the pool does not hold:
deltas that add up, cancel out and saturate; the arguments in their order of checks, each failure
leaving the table as it was; and the listing's key order (stored bytes, not call order)."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

INT64_MAX = 9223372036854775807
OUT_OF_RANGE = (-1, "JSON integer out of range")
DUMMY_NOT_ZERO = (-8, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.")


class RpcPrioritiseTransactionTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(["-rpcdoccheck"])
        self.node.start_and_wait()
        self.test_deltas_outside_the_pool()
        self.test_arguments()
        self.test_key_order()
        assert_equal(self.node.stop()[0], 0)

    def prioritise(self, txid, delta):
        assert_equal(self.node.rpc("prioritisetransaction", [txid, 0, delta]), True)

    def listed(self):
        return self.node.rpc("getprioritisedtransactions")

    def test_deltas_outside_the_pool(self):
        assert_equal(self.listed(), {})
        txid = "1f" * 32
        self.prioritise(txid, 1000)
        assert_equal(self.listed(), {txid: {"fee_delta": 1000, "in_mempool": False}})
        self.prioritise(txid, -1000)
        assert_equal(self.listed(), {})
        self.prioritise(txid, 1000)
        self.prioritise(txid, 1000)
        assert_equal(self.listed(), {txid: {"fee_delta": 2000, "in_mempool": False}})
        self.prioritise(txid, -2000)

        self.prioritise(txid, INT64_MAX)
        self.prioritise(txid, 1)
        assert_equal(self.listed(), {txid: {"fee_delta": INT64_MAX, "in_mempool": False}})
        self.prioritise(txid, -INT64_MAX)
        assert_equal(self.listed(), {})

    def test_arguments(self):
        txid = "2e" * 32
        self.prioritise(txid, 7)
        table = self.listed()
        rows = [
            # txid first, then "fee_delta", then "dummy".
            (["abc", 0, 1.5], (-8, "txid must be of length 64 (not 3, for 'abc')")),
            (["zz" * 32, 0.1, 1.5], (-8, "txid must be hexadecimal string (not '" + "zz" * 32 + "')")),
            ([txid, 0.1, 1.5], OUT_OF_RANGE),
            ([txid, 0, 1.5], OUT_OF_RANGE),
            ([txid, 0, INT64_MAX + 1], OUT_OF_RANGE),
            ([txid, 0, -INT64_MAX - 2], OUT_OF_RANGE),
            ([txid, 0.1, 1000], DUMMY_NOT_ZERO),
            ([txid, -1, 1000], DUMMY_NOT_ZERO),
        ]
        for params, error in rows:
            assert_equal(self.node.rpc_error("prioritisetransaction", params), error, params)
            assert_equal(self.listed(), table, params)
        code, _ = self.node.rpc_error("prioritisetransaction", [txid, 0, "1000"])
        assert_equal(code, -3)
        # An exponent is refused like a fraction; the client keeps the number's text as written.
        code, _, err = self.node.cli("prioritisetransaction", txid, "0", "1e3")
        assert_equal(code, 1)
        assert_in("JSON integer out of range", err)
        assert_equal(self.listed(), table)

        for dummy in [0, 0.0, None]:
            assert_equal(self.node.rpc("prioritisetransaction", [txid, dummy, 1]), True, dummy)
        assert_equal(self.node.rpc("prioritisetransaction", {"txid": txid, "fee_delta": 1}), True)
        assert_equal(self.listed(), {txid: {"fee_delta": 11, "in_mempool": False}})
        self.prioritise(txid, -11)

    def test_key_order(self):
        low_last_digits, high_last_digits = "00" * 31 + "02", "ff" * 31 + "01"
        self.prioritise(low_last_digits, 5)
        self.prioritise(high_last_digits, 5)
        # Ascending by the first stored byte: the last two hex digits of the key.
        assert_equal(list(self.listed().keys()), [high_last_digits, low_last_digits])


if __name__ == "__main__":
    RpcPrioritiseTransactionTest().main()
