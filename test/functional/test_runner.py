#!/usr/bin/python3
"""Runs the functional tests against a built zeltard: all of them, or those named."""
import argparse
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ALL_TESTS = [
    "feature_command_line.py",
    "feature_startup.py",
    "feature_locks_and_checks.py",
    "feature_network_options.py",
    "feature_network_startup.py",
    "feature_network_stores.py",
    "feature_option_checks.py",
    "feature_settings_file_types.py",
    "feature_settings_wrong_kinds.py",
    "docs_commands.py",
    "docs_descriptors.py",
    "docs_wallet_upkeep.py",
    "docs_readme_quickstart.py",
    "docs_running.py",
    "feature_pid_file.py",
    "feature_file_kinds.py",
    "feature_file_refusal_reasons.py",
    "feature_refused_open_descriptors.py",
    "feature_cookie_new_file.py",
    "feature_datadir_from_config.py",
    "feature_dump_fifo_pause.py",
    "feature_user_named_files.py",
    "feature_signals_and_stop.py",
    "feature_shutdown_tolerance.py",
    "feature_restart_after_kill.py",
    "feature_reconsider_after_kill.py",
    "feature_transaction_indexes.py",
    "feature_chainstate_startup.py",
    "feature_coinstatsindex.py",
    "feature_block_import.py",
    "feature_sync_from_peer.py",
    "feature_blockfilterindex.py",
    "feature_network_block_rules.py",
    "feature_shutdown_during_startup.py",
    "feature_import_crash.py",
    "feature_blocks_after_kill.py",
    "feature_loadblock_stop.py",
    "feature_registry_crash_recovery.py",
    "feature_ipfs_store_files.py",
    "feature_ipfs_pending_pins.py",
    "feature_database_without_current.py",
    "feature_full_disk_shutdown.py",
    "feature_chainstate_load_failures.py",
    "feature_rest_zmq_startup.py",
    "feature_zmq_endpoints.py",
    "p2p_handshake.py",
    "p2p_handshake_messages.py",
    "p2p_orphan_flood.py",
    "p2p_v1_handshake.py",
    "p2p_addr_flood.py",
    "p2p_send_buffer_flood.py",
    "p2p_compactblocks_attacks.py",
    "p2p_headers_dos.py",
    "p2p_block_announce.py",
    "p2p_tx_announce.py",
    "feature_ipfsapi_option.py",
    "rest_getutxos.py",
    "rest_blocks_and_filters.py",
    "rpc_cli_conversion_table.py",
    "rpc_blockchain.py",
    "rpc_chaininfo.py",
    "rpc_chaincontrol.py",
    "rpc_invalidateblock_races.py",
    "rpc_pruneblockchain.py",
    "rpc_waitforblock.py",
    "rpc_deploymentinfo.py",
    "rpc_estimatefee.py",
    "rpc_getblock.py",
    "rpc_utxoset.py",
    "rpc_dumptxoutset.py",
    "feature_loadtxoutset.py",
    "feature_dumptxoutset_interrupted.py",
    "rpc_blockfilters.py",
    "feature_http_server_limits.py",
    "feature_http_half_close.py",
    "feature_http_client_input.py",
    "feature_http_connection_cap.py",
    "feature_http_rest_answers.py",
    "feature_http_slow_readers.py",
    "feature_http_request_grace.py",
    "feature_http_answer_burst.py",
    "feature_http_head_answers.py",
    "feature_http_idle_flood.py",
    "feature_http_answer_budget.py",
    "feature_http_answer_spent_scripts.py",
    "feature_http_rest_beside_calls.py",
    "feature_http_cap_vouched_pools.py",
    "feature_http_loop_turns.py",
    "feature_log_one_line.py",
    "rest_getutxos.py",
    "rpc_batch_shutdown.py",
    "rpc_text_utf8.py",
    "rpc_large_answer_memory.py",
    "rpc_help.py",
    "rpc_net.py",
    "rpc_net_manual.py",
    "rpc_net_ban.py",
    "rpc_node.py",
    "rpc_output_script.py",
    "rpc_descriptor_errors.py",
    "rpc_rawtransaction.py",
    "rpc_createrawtransaction.py",
    "rpc_signrawtransactionwithkey.py",
    "rpc_psbt.py",
    "rpc_mempool_info.py",
    "rpc_mempool_persist.py",
    "rpc_sendrawtransaction.py",
    "rpc_testmempoolaccept.py",
    "rpc_txoutproof.py",
    "rpc_submitpackage.py",
    "rpc_message_signatures.py",
    "rpc_signers.py",
    "rpc_zlte.py",
    "rpc_generate.py",
    "rpc_generateblock.py",
    "rpc_submitblock.py",
    "rpc_mininginfo.py",
    "rpc_prioritisetransaction.py",
    "rpc_getblocktemplate.py",
    "rpc_generatetoauthority.py",
    "feature_generate_registry_height.py",
    "feature_generate_shutdown.py",
    "tool_cli_startup.py",
    "tool_cli_http.py",
    "tool_cli_rpcwait_once.py",
    "tool_cli_execution.py",
    "tool_cli_reports.py",
    "rpc_gettxspendingprevout.py",
    "rpc_peer_pool_commands.py",
    "wallet_startup.py",
    "wallet_non_utf8_names.py",
    "tool_wrapper.py",
    "wallet_damaged_files.py",
    "wallet_create_failures.py",
    "wallet_create_concurrent.py",
    "wallet_claim_races.py",
    "wallet_receive_kill.py",
    "wallet_interrupted_import.py",
    "wallet_lifecycle.py",
    "wallet_load_stop.py",
    "wallet_load_kill.py",
    "wallet_stored_keys_damage.py",
    "wallet_stored_keys_checks.py",
    "wallet_stored_keys_unlock.py",
    "wallet_unlock_rescan.py",
    "wallet_unlock_held_blocks.py",
    "wallet_damaged_descriptor_records.py",
    "wallet_descriptor_ranges.py",
    "wallet_nosettings.py",
    "wallet_addresses.py",
    "wallet_info.py",
    "wallet_descriptors.py",
    "wallet_dir_special_files.py",
    "wallet_linked_files.py",
    "wallet_foreign_folders.py",
    "wallet_unmounted_disk.py",
    "wallet_two_node_races.py",
    "wallet_backup.py",
    "wallet_locked_catch_up.py",
    "wallet_rescan_kill.py",
    "wallet_unchanged_writes.py",
    "wallet_sender_replacements.py",
    "wallet_lock_readers.py",
    "wallet_replace_guard.py",
    "wallet_restore_cleanup_lock.py",
    "wallet_place_lock.py",
    "wallet_journal_kinds.py",
    "wallet_journal_swap.py",
    "wallet_super_journal.py",
    "wallet_foreign_links.py",
    "wallet_foreign_files.py",
    "wallet_links_at_start.py",
    "wallet_integrity_beside_load.py",
    "wallet_load_capped_address_space.py",
    "wallet_migration.py",
    "wallet_migration_kill.py",
    "wallet_migration_leftovers.py",
    "wallet_migration_records.py",
    "wallet_balances.py",
    "wallet_balances_replaced.py",
    "wallet_coins.py",
    "wallet_transactions.py",
    "wallet_groupings_simulate.py",
    "wallet_fundrawtransaction.py",
    "wallet_psbt.py",
    "wallet_signing_reload.py",
    "wallet_send.py",
    "wallet_sendtoaddress.py",
    "wallet_signrawtransaction.py",
    "wallet_sendall.py",
    "wallet_send_concurrency.py",
    "wallet_replaced_parent_race.py",
    "wallet_mined_coin_race.py",
    "wallet_reorg_parent_fee.py",
    "wallet_pool_conflict.py",
    "wallet_refused_payment_stays.py",
    "wallet_refused_by_policy.py",
    "wallet_load_during_reorg.py",
    "wallet_load_beside_rollbacks.py",
    "wallet_abandon_again.py",
    "wallet_spend_locktime.py",
    "wallet_refusal_after_kill.py",
    "wallet_refusal_of_a_mined_payment.py",
    "wallet_load_during_rebuild.py",
    "wallet_restore_busy_miner.py",
    "wallet_rebuilt_chain.py",
    "wallet_restore_before_sync.py",
    "wallet_lost_coinbase.py",
    "wallet_resubmit_after_restart.py",
    "wallet_spend_checks.py",
    "wallet_selection_chain_limits.py",
    "wallet_bumpfee.py",
    "wallet_bumpfee_full_cluster.py",
    "wallet_encryption.py",
    "wallet_relock_during_long_calls.py",
    "wallet_siteanchor.py",
    "feature_snapshot_extend.py",
    "wallet_zltm_registry.py",
    "wallet_zltm_pq.py",
]
# These drive zeltar-qt and run only when its path is given.
GUI_TESTS = [
    "gui_startup.py",
    "gui_startup_signals.py",
    "gui_payment_uri.py",
    "gui_payment_uri_stop.py",
    "gui_payment_uri_early.py",
    "gui_home_not_utf8.py",
    "gui_datadir_from_config.py",
]


def run_one(test, zeltard, zeltar_cli, zeltar_qt, zeltar, keep):
    here = os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, os.path.join(here, test), f"--zeltard={zeltard}"] + \
        ([f"--zeltar-cli={zeltar_cli}"] if zeltar_cli else []) + ([f"--zeltar-qt={zeltar_qt}"] if zeltar_qt else []) + \
        ([f"--zeltar={zeltar}"] if zeltar else []) + \
        (["--keep"] if keep else [])
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return test, result.returncode, time.monotonic() - started, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("tests", nargs="*", help="test file names (default: all)")
    parser.add_argument("--zeltard", required=True, help="path of the zeltard binary")
    parser.add_argument("--zeltar-cli", help="path of the zeltar-cli binary (default: beside zeltard)")
    parser.add_argument("--zeltar-qt", help="path of the zeltar-qt binary (the GUI tests run only with it)")
    parser.add_argument("--zeltar", help="path of the zeltar wrapper binary (default: beside zeltard)")
    parser.add_argument("-j", "--jobs", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep every test's temporary directory")
    options = parser.parse_args()
    tests = options.tests or (ALL_TESTS + (GUI_TESTS if options.zeltar_qt else []))
    unknown = [t for t in tests if t not in ALL_TESTS + GUI_TESTS]
    if unknown:
        print(f"unknown tests: {', '.join(unknown)}", file=sys.stderr)
        return 2
    needs_gui = [t for t in tests if t in GUI_TESTS]
    if needs_gui and not options.zeltar_qt:
        print(f"{', '.join(needs_gui)} need --zeltar-qt", file=sys.stderr)
        return 2
    failed = []
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for test, code, seconds, output in pool.map(lambda t: run_one(t, options.zeltard, options.zeltar_cli, options.zeltar_qt, options.zeltar, options.keep), tests):
            print(output, end="")
            print(f"{test}: {'passed' if code == 0 else 'FAILED'} ({seconds:.1f} s)", flush=True)
            if code != 0:
                failed.append(test)
    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
