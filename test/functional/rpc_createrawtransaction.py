#!/usr/bin/python3
"""createrawtransaction on a running node: the golden transaction in both output forms, the sequence
numbers it chooses, its argument errors in the order they are checked, and data outputs."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

# The P2WPKH address of the key of secret 1 on regtest.
ADDRESS = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
TXID = "0" * 63 + "1"
INPUT = [{"txid": TXID, "vout": 0}]
OUTPUT = [{ADDRESS: 0.01}]
GOLDEN = ("020000000101000000000000000000000000000000000000000000000000000000000000000000000000fdffffff0140420f00000000001600"
          "14751e76e8199196d454941c45d1b3a323f1433bd600000000")
CONTRADICTION = (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option")


def with_sequence(sequence):
    return [{"txid": TXID, "vout": 0, "sequence": sequence}]


class RpcCreateRawTransactionTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.node = node
        self.test_golden()
        self.test_sequences()
        self.test_argument_errors()
        self.test_data_outputs()
        assert_equal(node.stop()[0], 0)

    def create(self, *params):
        return self.node.rpc("createrawtransaction", list(params))

    def decode(self, *params):
        return self.node.rpc("decoderawtransaction", [self.create(*params)])

    def test_golden(self):
        assert_equal(self.create(INPUT, OUTPUT), GOLDEN)
        assert_equal(self.create(INPUT, {ADDRESS: 0.01}), GOLDEN, "the object form")
        assert_equal(self.create(INPUT, [{ADDRESS: "0.01"}]), GOLDEN, "an amount as text")
        assert_equal(self.create(INPUT, OUTPUT, None, None, None), GOLDEN, "nulls take the defaults")
        decoded = self.decode(INPUT, OUTPUT, 7, False, 3)
        assert_equal((decoded["version"], decoded["locktime"]), (3, 7))

    def test_sequences(self):
        # (inputs, locktime, replaceable, sequence of the first input or None for no input)
        cases = [
            (INPUT, None, None, 0xFFFFFFFD),
            (INPUT, 0, True, 0xFFFFFFFD),
            (INPUT, 0, False, 0xFFFFFFFF),
            (INPUT, 5, False, 0xFFFFFFFE),
            (with_sequence(0), 0, False, 0),
            (with_sequence(0xFFFFFFFE), 0, False, 0xFFFFFFFE),
            (with_sequence(0xFFFFFFFD), 0, True, 0xFFFFFFFD),
            (with_sequence("5"), 0, None, 0xFFFFFFFD),
            ([], 0, True, None),
        ]
        for inputs, locktime, replaceable, sequence in cases:
            decoded = self.decode(inputs, OUTPUT, locktime, replaceable)
            what = f"inputs {inputs} locktime {locktime} replaceable {replaceable}"
            assert_equal([vin["sequence"] for vin in decoded["vin"]], [] if sequence is None else [sequence], what)
        for inputs in (with_sequence(0xFFFFFFFE), with_sequence(0xFFFFFFFF) + with_sequence(0xFFFFFFFE)):
            assert_equal(self.node.rpc_error("createrawtransaction", [inputs, OUTPUT, 0, True]), CONTRADICTION, f"inputs {inputs}")
        # One signalling input is enough for the whole transaction.
        mixed = with_sequence(0xFFFFFFFF) + [{"txid": TXID, "vout": 1}]
        assert_equal([vin["sequence"] for vin in self.decode(mixed, OUTPUT, 0, True)["vin"]], [0xFFFFFFFF, 0xFFFFFFFD])
        for sequence in (4294967296, -1):
            assert_equal(self.node.rpc_error("createrawtransaction", [with_sequence(sequence), OUTPUT]),
                         (-8, "Invalid parameter, sequence number is out of range"))

    def test_argument_errors(self):
        version_error = (-8, "Invalid parameter, version out of range(1~3)")
        locktime_error = (-8, "Invalid parameter, locktime out of range")
        missing_vout = (-8, "Invalid parameter, missing vout key")
        null_outputs = (-8, "Invalid parameter, output argument must be non-null")
        # Each case also carries the faults of later checks, so the first check must win.
        cases = [
            ([INPUT, OUTPUT, 0, None, 0], version_error),
            ([INPUT, OUTPUT, 0, None, 4], version_error),
            ([INPUT, OUTPUT, -1, None, 0], locktime_error),
            ([INPUT, OUTPUT, 4294967296, None, 4], locktime_error),
            ([[{"txid": TXID}], None, 0, None, 2], missing_vout),
            ([[{"txid": TXID, "vout": "0"}], OUTPUT], missing_vout),
            ([[{"txid": TXID, "vout": -1}], None], (-8, "Invalid parameter, vout cannot be negative")),
            ([[{"txid": "xx", "vout": 0}], OUTPUT], (-8, "txid must be of length 64 (not 2, for 'xx')")),
            ([INPUT, None], null_outputs),
            ([INPUT, [1]], (-8, "Invalid parameter, key-value pair not an object as expected")),
            ([INPUT, [{"a": 1, "b": 2}]], (-8, "Invalid parameter, key-value pair must contain exactly one key")),
            ([INPUT, [{"data": "00"}, {"data": "01"}]], (-8, "Invalid parameter, duplicate key: data")),
            ([INPUT, [{"data": ""}]], (-8, "Data must be hexadecimal string (not '')")),
            ([INPUT, [{ADDRESS: 0.01}, {ADDRESS: 0.02}]], (-8, f"Invalid parameter, duplicated address: {ADDRESS}")),
            ([INPUT, {"xyz": 1}], (-5, "Invalid Zeltar address: xyz")),
            ([INPUT, {"xyz": -1}], (-3, "Amount out of range")),
            ([INPUT, {"xyz": "0.000000001"}], (-3, "Invalid amount")),
            ([INPUT, {ADDRESS: True}], (-3, "Amount is not a number or string")),
            # The framework's type checks come before the handler; outputs has none.
            (["x", OUTPUT], (-3, "Wrong type passed:\n{\n    \"Position 1 (inputs)\": \"JSON value of type string is not of expected type array\"\n}")),
            ([INPUT, "x"], (-3, "JSON value of type string is not of expected type array")),
            ([INPUT, OUTPUT, 0, None, -1], (-1, "JSON integer out of range")),
        ]
        for params, error in cases:
            assert_equal(self.node.rpc_error("createrawtransaction", params), error, f"createrawtransaction {params}")

    def test_data_outputs(self):
        for size, prefix in ((75, "6a4b"), (76, "6a4c4c"), (255, "6a4cff")):
            data = bytes(range(size)).hex()
            vout = self.decode(INPUT, [{"data": data}])["vout"]
            assert_equal(len(vout), 1)
            assert_equal((vout[0]["value"], vout[0]["scriptPubKey"]["hex"]), (0, prefix + data), f"{size} data bytes")
        # The data output keeps its place among the address outputs.
        vout = self.decode(INPUT, [{ADDRESS: 0.01}, {"data": "00010203"}])["vout"]
        assert_equal([out["scriptPubKey"]["hex"] for out in vout], ["0014751e76e8199196d454941c45d1b3a323f1433bd6", "6a0400010203"])
        for empty in ({}, []):
            assert_equal(self.decode(INPUT, empty)["vout"], [], f"outputs {empty}")


if __name__ == "__main__":
    RpcCreateRawTransactionTest().main()
