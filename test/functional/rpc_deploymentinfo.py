#!/usr/bin/python3
"""Deployment states and transaction rates over chains written by the block writer: the
deterministic regtest chain of the snapshot records (299 blocks, 34 of them with a spend) for
getchaintxstats and getdeploymentinfo with their argument errors, then a chain whose blocks signal
the test deployment's bit under -vbparams, with segwit moved to height 10."""
import os

from test_framework.block_writer import REGTEST_GENESIS_TIME, ChainBuilder, build_deterministic_chain, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

GENESIS_HASH = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
TIP_299_HASH = "6c25c2e6a52fbce1a35d63af448be2ce9ff2270d641721d433d0933efc0abed6"
BURIED = ["kep34", "kep66", "kep65", "csv", "segwit", "taproot"]
BLOCK_COUNT_ERROR = (-8, "Invalid block count: should be between 0 and the block's height - 1")
SIGNALLING_VERSION = 0x30000000


class RpcDeploymentInfoTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        self.main = [chain.genesis] + build_deterministic_chain(chain, 299)
        assert_equal(self.main[299].hash_hex(), TIP_299_HASH, "the deterministic chain's tip")
        self.side = chain.make_block(parent=self.main[200], tag=b"side")
        block_file = os.path.join(self.tmpdir, "chain.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        assert_equal(node.wait_for_tip(299, mark), TIP_299_HASH)
        node.wait_for_log("initload thread exit", mark)
        self.test_tx_stats(node)
        self.test_tx_stats_limits(node)
        self.test_deployments(node)
        self.test_deployment_arguments(node)
        assert_equal(node.stop()[0], 0)
        self.test_signalled_states()

    def at(self, height):
        return self.main[height].hash_hex()

    def test_tx_stats(self, node):
        assert_equal(node.rpc("getchaintxstats"), {
            "time": 1777170161,
            "txcount": 334,
            "window_final_block_hash": TIP_299_HASH,
            "window_final_block_height": 299,
            "window_block_count": 298,
            "window_interval": 175800,
            "window_tx_count": 332,
            "txrate": 0.001888509670079636,
        })
        at_200 = node.rpc("getchaintxstats", [None, self.at(200)])
        assert_equal((at_200["window_block_count"], at_200["window_interval"], at_200["window_tx_count"], at_200["txrate"]),
                     (199, 116400, 199, 0.001709621993127148))
        empty = node.rpc("getchaintxstats", [0])
        assert_equal(list(empty.keys()), ["time", "txcount", "window_final_block_hash", "window_final_block_height", "window_block_count"])

    def test_tx_stats_limits(self, node):
        assert_equal(node.rpc_error("getchaintxstats", [299]), BLOCK_COUNT_ERROR)
        assert_equal(node.rpc_error("getchaintxstats", [-1]), BLOCK_COUNT_ERROR)
        from_first = node.rpc("getchaintxstats", [298])
        assert_equal((from_first["window_block_count"], from_first["window_tx_count"]), (298, 332))
        assert_equal(node.rpc_error("getchaintxstats", [None, self.side.hash_hex()]), (-8, "Block is not in main chain"))
        assert_equal(node.rpc_error("getchaintxstats", [-1, "00" * 31 + "01"]), (-5, "Block not found"))
        assert_equal(node.rpc_error("getchaintxstats", [None, "abc"]), (-8, "blockhash must be of length 64 (not 3, for 'abc')"))

    def test_deployments(self, node):
        info = node.rpc("getdeploymentinfo", [self.at(200)])
        assert_equal((info["hash"], info["height"]), (self.at(200), 200))
        assert_equal(info["script_flags"], ["CHECKLOCKTIMEVERIFY", "CHECKSEQUENCEVERIFY", "DERSIG", "NULLDUMMY", "P2SH", "TAPROOT", "WITNESS"])
        assert_equal(list(info["deployments"].keys()), BURIED + ["testdummy"])
        for name in BURIED:
            assert_equal(info["deployments"][name], {"type": "buried", "active": True, "height": 1}, name)
        assert_equal(info["deployments"]["testdummy"], {
            "type": "kep9",
            "active": False,
            "kep9": {
                "bit": 28,
                "start_time": 0,
                "timeout": 9223372036854775807,
                "min_activation_height": 0,
                "status": "started",
                "since": 144,
                "status_next": "started",
                "statistics": {"period": 144, "elapsed": 57, "count": 0, "threshold": 108, "possible": False},
                "signalling": "-" * 57,
            },
        })
        assert_equal(list(info["deployments"]["testdummy"]["kep9"]["statistics"].keys()), ["period", "elapsed", "count", "threshold", "possible"])
        statistics = node.rpc("getdeploymentinfo", [self.at(299)])["deployments"]["testdummy"]["kep9"]["statistics"]
        assert_equal((statistics["elapsed"], statistics["possible"]), (12, True))

        genesis = node.rpc("getdeploymentinfo", [GENESIS_HASH])
        assert_equal(genesis["script_flags"], ["P2SH", "TAPROOT", "WITNESS"])
        assert_equal([genesis["deployments"][name]["active"] for name in BURIED], [True] * 6)
        assert_equal(genesis["deployments"]["testdummy"], {
            "type": "kep9",
            "active": False,
            "kep9": {"start_time": 0, "timeout": 9223372036854775807, "min_activation_height": 0, "status": "defined", "since": 0,
                     "status_next": "defined"},
        })
        before_start = node.rpc("getdeploymentinfo", [self.at(143)])["deployments"]["testdummy"]["kep9"]
        assert_equal((before_start["status"], before_start["status_next"]), ("defined", "started"))

    def test_deployment_arguments(self, node):
        assert_equal(node.rpc("getdeploymentinfo")["hash"], TIP_299_HASH)
        assert_equal(node.rpc("getdeploymentinfo", [None])["hash"], TIP_299_HASH)
        side = node.rpc("getdeploymentinfo", [self.side.hash_hex()])
        assert_equal((side["height"], side["deployments"]["testdummy"]["kep9"]["statistics"]["elapsed"]), (201, 58))
        assert_equal(node.rpc_error("getdeploymentinfo", ["00" * 31 + "01"]), (-5, "Block not found"))
        assert_equal(node.rpc_error("getdeploymentinfo", ["abc"]), (-8, "blockhash must be of length 64 (not 3, for 'abc')"))
        code, message = node.rpc_error("getdeploymentinfo", [5])
        assert_equal(code, -3)
        assert_in("Wrong type passed", message)
        assert_in('1. blockhash    (string, optional, default="hash of current chain tip")', node.rpc("help", ["getdeploymentinfo"]))

    def test_signalled_states(self):
        node = self.add_node(["-testactivationheight=segwit@10", "-vbparams=testdummy:0:9999999999"])
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        # 108 of the 144 blocks of the second period signal; blocks carry no witness data.
        blocks = [chain.genesis]
        for height in range(1, 441):
            version = SIGNALLING_VERSION if 160 <= height < 268 else 0x20000000
            blocks.append(chain.make_block(version=version, ntime=REGTEST_GENESIS_TIME + 600 * height))
        block_file = os.path.join(self.tmpdir, "signalling.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(440, mark)

        def deployments(height):
            return node.rpc("getdeploymentinfo", [blocks[height].hash_hex()])["deployments"]

        assert_equal(deployments(8)["segwit"], {"type": "buried", "active": False, "height": 10})
        assert_equal(deployments(9)["segwit"], {"type": "buried", "active": True, "height": 10})

        last_started = deployments(287)["testdummy"]["kep9"]
        assert_equal((last_started["status"], last_started["status_next"], last_started["statistics"]["count"]), ("started", "locked_in", 108))
        assert_equal(last_started["timeout"], 9999999999)

        locked = deployments(300)["testdummy"]
        assert_equal(list(locked.keys()), ["type", "active", "kep9"])
        assert_equal((locked["active"], locked["kep9"]["status"], locked["kep9"]["since"]), (False, "locked_in", 288))
        assert_equal(locked["kep9"]["statistics"], {"period": 144, "elapsed": 13, "count": 0})
        assert_equal(locked["kep9"]["signalling"], "-" * 13)

        last_locked = deployments(431)["testdummy"]
        assert_equal(list(last_locked.keys()), ["type", "height", "active", "kep9"])
        assert_equal((last_locked["height"], last_locked["active"], last_locked["kep9"]["status_next"]), (432, True, "active"))

        active = deployments(440)["testdummy"]
        assert_equal((active["height"], active["active"]), (432, True))
        assert_equal(active["kep9"], {"start_time": 0, "timeout": 9999999999, "min_activation_height": 0, "status": "active", "since": 432,
                                      "status_next": "active"})
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcDeploymentInfoTest().main()
