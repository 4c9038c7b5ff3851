/*
 * Builds the node's option table: the Register functions add groups of options to the ArgsManager,
 * with help text, flags and help category, and RegisterNodeOptions calls them in turn. No option's
 * value is read here; the calls settle which names are known and what the help prints. Defaults
 * that differ by network are collected first into one NetworkHelpDefaults, which the general,
 * connection, debug and RPC groups share by reference. Many figures in the texts are formatted
 * from constants, but some of these are local copies and others are typed into the prose, and both
 * have to follow the code that reads the option.
 */
#include <init/node_options.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <httpserver.h>
#include <init.h>
#include <init/common.h>
#include <init/connman_options.h>
#include <init/option_values.h>
#include <ipfspintracker.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <net_permissions.h>
#include <net.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/caches.h>
#include <policy/fees/block_policy_estimator.h>
#include <policy/virtual_size.h>
#include <tinyformat.h>
#include <txdb.h>
#include <util/chaintype.h>
#include <util/string.h>
#include <util/time.h>
#include <validation.h>
#include <walletinitinterface.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Defaults the help states for components that read their options elsewhere.
constexpr int DEFAULT_CHECKBLOCKS{6};
// Like its neighbours it feeds only the help text: raising it changes what is printed, not how
// thoroughly blocks are verified.
constexpr unsigned DEFAULT_CHECKLEVEL{3};
constexpr unsigned DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{100};
constexpr bool DEFAULT_BLOCKSONLY{false};
// Printed with %u, which shows a bool as 0 or 1; %s would show true or false.
constexpr bool DEFAULT_BLOCKSXOR{true};
// Shared by the help of -coinstatsindex, -txindex and -txospenderindex, so an index whose default
// differs needs a constant of its own.
constexpr bool DEFAULT_INDEX_ENABLED{false};
constexpr bool DEFAULT_PERSIST_MEMPOOL{true};
constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};
// The -maxconnections text states this as a third limit, separate from the one on automatic
// connections and the one on -addnode connections.
constexpr unsigned MAX_PRIVATE_BROADCAST_CONNECTIONS{64};
// Counted in units of 1000 bytes, as the option is: 5000 stands for 5000000 bytes per connection,
// and the 1000 of the send buffer for 1000000.
constexpr unsigned DEFAULT_MAX_RECEIVE_BUFFER{5000};
constexpr unsigned DEFAULT_MAX_SEND_BUFFER{1000};
// A string and not a number, since the option takes a unit suffix and the help shows the default
// in the form a user would type. Zero means no limit, whatever the unit.
constexpr const char* DEFAULT_MAX_UPLOAD_TARGET{"0M"};
// Contains the port of the next constant in text form. Change both together, or the help would
// name one port for the full default and another for an address given without a port.
constexpr const char* DEFAULT_TOR_CONTROL{"127.0.0.1:9051"};
constexpr int DEFAULT_TOR_CONTROL_PORT{9051};
constexpr int DEFAULT_ZMQ_HIGH_WATER_MARK{1000};
constexpr unsigned DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};
constexpr unsigned DEFAULT_STOPATHEIGHT{0};
constexpr unsigned DEFAULT_MAX_SIG_CACHE_MIB{32};
constexpr unsigned DEFAULT_DATACARRIER_BYTES{100000};
// In the smallest unit of the coin; FormatHelpAmount shows it as 0.00000001 when COIN is
// 100000000.
constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1};

/** "%d.%08d" in whole ZLT, the form the fee-rate defaults take in the help. */
std::string FormatHelpAmount(CAmount amount)
{
    // Whole coins, a dot, then the remainder padded to eight digits: with COIN at 100000000, 1000
    // gives 0.00001000 and 150000000 gives 1.50000000. The padding width and COIN must fit
    // together, or the decimals would be off by a power of ten. Meant for amounts of zero or more,
    // because the remainder of a negative amount carries its own minus sign, which would land
    // after the dot.
    return tinyformat::FormatToString("%d.%08d", amount / COIN, amount % COIN);
}

/** What the help states per network, built from the networks' own parameters. */
struct NetworkHelpDefaults {
    // main, testnet3, testnet4, signet, regtest
    std::array<uint16_t, 5> peer_port{};
    // Same order of networks as peer_port, and so are the two arrays below. The help texts pick
    // entries by number, so a network inserted in the middle would put figures beside the wrong
    // names.
    std::array<uint16_t, 5> rpc_port{};
    // Hex text, ready to print. The help shows entries 0 to 3 of this array and of the next one.
    std::array<std::string, 5> assume_valid;
    std::array<std::string, 5> minimum_chain_work;
    // A bool that the help prints as an interval: 1 reads as a check on every operation, 0 as no
    // checks.
    bool main_checks{false};
    bool regtest_checks{false};
};

// Makes its own parameter objects for the five networks, so the result does not depend on which
// chain is selected. Signet and regtest are made with default options, which means the help shows
// their stock values even when the user customises either network. The objects are destroyed on
// return; the result holds copies of the numbers and strings.
NetworkHelpDefaults BuildNetworkHelpDefaults()
{
    NetworkHelpDefaults out;
    // Must name the networks in the same order as params below: chains[i] supplies the RPC port
    // and params[i] everything else in slot i. If the two orders differed, one network's RPC port
    // would be stored beside another's peer port, and nothing here would notice.
    const std::array<ChainType, 5> chains{ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};
    const std::array<std::unique_ptr<const CChainParams>, 5> params{
        CChainParams::Main(), CChainParams::TestNet(), CChainParams::TestNet4(),
        CChainParams::SigNet(CChainParams::SigNetOptions{}), CChainParams::RegTest(CChainParams::RegTestOptions{})};
    for (size_t i{0}; i < chains.size(); ++i) {
        // The base parameters are a temporary that lives to the end of the statement, long enough
        // for the port to be copied out.
        out.rpc_port[i] = CreateBaseChainParams(chains[i])->rpcPort;
        out.peer_port[i] = params[i]->defaultPort;
        out.assume_valid[i] = params[i]->consensus.defaultAssumeValid.ToString();
        out.minimum_chain_work[i] = params[i]->consensus.nMinimumChainWork.ToString();
    }
    // Slots 0 and 4 are main and regtest in the order above; moving a network in the lists means
    // changing these two indexes as well.
    out.main_checks = params[0]->defaultConsistencyChecks;
    out.regtest_checks = params[4]->defaultConsistencyChecks;
    return out;
}

// Adds the options on files, storage, indexes, memory and notification commands. total_memory
// serves only the default of -dbcache, so that figure in the help can differ from one machine to
// the next. The remaining figures come from constants or from net.
void RegisterGeneralOptions(ArgsManager& args, const NetworkHelpDefaults& net, std::optional<size_t> total_memory)
{
    args.AddArg("-version", "Print version and exit", ANY_VALUE, CAT_OPTIONS);
    // The %s is meant for the reader and has to reach the help unchanged, so the text is passed in
    // as it is. Run through FormatToString, it would be taken for a placeholder that has no
    // argument. The same holds for -blocknotify.
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by the alert message)", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-assumevalid=<hex>",
                tinyformat::FormatToString("If this block is in the chain assume that it and its ancestors are valid and potentially skip their script verification "
                                           "(0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                                           net.assume_valid[0], net.assume_valid[1], net.assume_valid[2], net.assume_valid[3]),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-blocksdir=<dir>", "Directory that holds the blocks subdirectory with the *.dat files (default: <datadir>)", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-blocksxor",
                tinyformat::FormatToString("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an existing blocksdir or when "
                                           "`-blocksxor=0` is set, and random for a freshly initialized blocksdir. (default: %u)",
                                           DEFAULT_BLOCKSXOR),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-fastprune", "Use small block files and a low minimum prune height, for tests", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-blockreconstructionextratxn=<n>",
                tinyformat::FormatToString("Number of extra transactions kept in memory for compact block reconstruction (default: %u)", DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-blocksonly",
                tinyformat::FormatToString("Whether to refuse transactions relayed by peers; transactions submitted over RPC are not affected (default: %u)", DEFAULT_BLOCKSONLY),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-coinstatsindex", tinyformat::FormatToString("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)", DEFAULT_INDEX_ENABLED),
                ANY_VALUE, CAT_OPTIONS);
    // The limit is held in bytes and shown in MiB: shifting right by 20 divides by 1048576, so
    // 2097152 prints as 2. The shift rounds down, so a limit that is not a whole number of MiB
    // would be understated. -includeconf prints the same limit in the same way.
    args.AddArg("-conf=<file>",
                tinyformat::FormatToString("Read-only configuration file, a regular file of at most %d MiB; a relative path is taken from the data directory. Only valid on the command line (default: %s)",
                                           MAX_CONFIG_FILE_BYTES >> 20, ZELTAR_CONF_FILENAME),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY_VALUE | NO_NEGATION, CAT_OPTIONS);
    args.AddArg("-dbbatchsize", tinyformat::FormatToString("Largest database write batch in bytes (default: %u)", DEFAULT_DB_BATCH_SIZE),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_OPTIONS);
    // Two units meet here: the minimum and the default are byte counts and are shifted to MiB,
    // while MAX_DB_CACHE_MIB is in MiB already and must not be shifted. A default of 471859200
    // bytes prints as 450.
    args.AddArg("-dbcache=<n>",
                tinyformat::FormatToString("Maximum database cache size <n> MiB (minimum %d, at most %d, default: %d). Make sure you have enough RAM. In addition, "
                                           "unused memory allocated to the mempool is shared with this cache (see -maxmempool).",
                                           node::MIN_DB_CACHE >> 20, init::MAX_DB_CACHE_MIB, node::GetDefaultDBCache(total_memory) >> 20),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-includeconf=<file>",
                tinyformat::FormatToString("Additional configuration file (a regular file of at most %d MiB), relative to the data directory. Only valid in a configuration file",
                                           MAX_CONFIG_FILE_BYTES >> 20),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-allowignoredconf",
                tinyformat::FormatToString("Treat a %s file in the data directory that is not read as a warning instead of an error", ZELTAR_CONF_FILENAME),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-loadblock=<file>", "Import blocks from an external file at start-up", ANY_VALUE, CAT_OPTIONS);
    // Stated in megabytes, where -dbcache is in MiB. The two budgets are linked, since memory the
    // mempool leaves unused is lent to the database cache.
    args.AddArg("-maxmempool=<n>",
                tinyformat::FormatToString("Keep the transaction memory pool below <n> megabytes (default: %u, at most %d)", kernel::DEFAULT_MAX_MEMPOOL_SIZE_MB,
                                           init::MAX_MEMPOOL_MB),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-mempoolexpiry=<n>",
                tinyformat::FormatToString("Drop transactions that stayed in the mempool longer than <n> hours (default: %u)", kernel::DEFAULT_MEMPOOL_EXPIRY_HOURS),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-minimumchainwork=<hex>",
                tinyformat::FormatToString("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                                           net.minimum_chain_work[0], net.minimum_chain_work[1], net.minimum_chain_work[2], net.minimum_chain_work[3]),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_OPTIONS);
    // One number with three meanings: 0 picks the count automatically, a positive one asks for
    // that many threads up to the maximum, and a negative one leaves that many cores free, so -2
    // on a machine with 8 cores leaves 6 for verification.
    args.AddArg("-par=<n>",
                tinyformat::FormatToString("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many cores free, default: %d)",
                                           MAX_SCRIPTCHECK_THREADS, DEFAULT_SCRIPTCHECK_THREADS),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-persistmempool", tinyformat::FormatToString("Save the mempool at shutdown and load it at start-up (default: %u)", DEFAULT_PERSIST_MEMPOOL),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-persistmempoolv1",
                tinyformat::FormatToString("Write the saved mempool in the old format (version 1) instead of the current one (version 2) (default: %u)", kernel::DEFAULT_PERSIST_V1_DAT),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-pid=<file>",
                tinyformat::FormatToString("Process identifier file; a relative path is taken from the network data directory (default: %s)", DEFAULT_PID_FILENAME),
                ANY_VALUE, CAT_OPTIONS);
    // The number selects a mode before it is a size: 0 keeps all blocks, 1 prunes only on request
    // over RPC, and from the printed minimum upwards it is a target in MiB. The minimum is
    // converted from bytes, so 576716800 prints as 550.
    args.AddArg("-prune=<n>",
                tinyformat::FormatToString("Reduce storage needs by deleting old block files. Not compatible with -txindex; turning it off again means downloading the "
                                           "whole chain again. (default: 0 = disable pruning blocks, 1 = allow manual pruning via RPC, >=%u = automatically prune "
                                           "block files to stay under the specified target size in MiB)",
                                           node::MIN_DISK_SPACE_FOR_BLOCK_FILES >> 20),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-reindex", "Wipe the chain state, the block index and the enabled optional indexes, and rebuild them from the blk*.dat files on disk",
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-reindex-chainstate", "Wipe the chain state and rebuild it from the blk*.dat files on disk", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-settings=<file>",
                tinyformat::FormatToString("Settings file the node writes while it runs (not for editing; use %s for settings of your own). A relative path is "
                                           "taken from the data directory; -nosettings turns it off. (default: %s)",
                                           ZELTAR_CONF_FILENAME, ZELTAR_SETTINGS_FILENAME),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-startupnotify=<cmd>", "Execute command when start-up has finished", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-shutdownnotify=<cmd>", "Execute command right before shutdown begins; shutdown waits for it, so keep it short", ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-txindex", tinyformat::FormatToString("Maintain a full transaction index, used by the getrawtransaction rpc call (default: %u)", DEFAULT_INDEX_ENABLED),
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-txospenderindex",
                tinyformat::FormatToString("Maintain a transaction output spender index, used by the gettxspendingprevout rpc call (default: %u)", DEFAULT_INDEX_ENABLED),
                ANY_VALUE, CAT_OPTIONS);
    // The default goes in as the text "0" because the option takes type names as well as numbers.
    // The sentence about <type> is appended after formatting, so it is not searched for
    // placeholders.
    args.AddArg("-blockfilterindex=<type>",
                tinyformat::FormatToString("Maintain an index of compact filters by block (default: %s, values: %s).", "0", ListBlockFilterTypes()) +
                    " If <type> is not supplied or if <type> = 1, indexes for all known types are enabled.",
                ANY_VALUE, CAT_OPTIONS);
}

// Adds the peer-to-peer options. Several defaults depend on other options, such as those of
// -listen, -discover and -dnsseed; they are described in prose with no constant behind them, so a
// change to those rules has to be repeated in the text. Addresses and ports that make sense for
// one network only, such as -addnode, -bind and -port, carry PER_NETWORK.
void RegisterConnectionOptions(ArgsManager& args, const NetworkHelpDefaults& net)
{
    // Printed under -whitebind only; the -whitelist text points there instead of repeating the
    // list.
    const std::string permissions{util::Join(NET_PERMISSION_DOCS, ", ")};
    args.AddArg("-addnode=<ip>",
                tinyformat::FormatToString("Add a node to connect to and keep the connection open. May be given several times; at most %u such connections "
                                           "are open at once, apart from the -maxconnections limit.",
                                           MAX_ADDNODE_CONNECTIONS),
                ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.AddArg("-asmap=<file>",
                tinyformat::FormatToString("Specify asn mapping used for bucketing of the peers. Relative paths will be prefixed by the net-specific datadir location.%s",
                                           " If a bool arg is given (-asmap or -asmap=1), the embedded mapping data in the binary will be used."),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-bantime=<n>", tinyformat::FormatToString("Default duration (in seconds) of manually configured bans (default: %u)", init::DEFAULT_BANTIME_SECONDS),
                ANY_VALUE, CAT_CONNECTION);
    // The default onion port is the peer port plus one, so a peer port of 8333 is shown with 8334.
    // The sum is computed as int, so 65535 would print as 65536 and not wrap to 0. The -port text
    // states the same plus-one rule in words; keep the two in step.
    args.AddArg("-bind=<addr>[:<port>][=onion]",
                tinyformat::FormatToString("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for IPv6. Append =onion to tag "
                                           "any incoming connections to that address and port as incoming Tor connections (default: 127.0.0.1:%u=onion, testnet3: "
                                           "127.0.0.1:%u=onion, testnet4: 127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                                           net.peer_port[0] + 1, net.peer_port[1] + 1, net.peer_port[2] + 1, net.peer_port[3] + 1, net.peer_port[4] + 1),
                ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.AddArg("-cjdnsreachable", "This host reaches the CJDNS network: connections to fc00::/8 addresses go there (default: 0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-connect=<ip>", "Connect only to the given node (-noconnect turns automatic connections off). May be given several times.",
                ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-dns", "Allow DNS lookups for -addnode, -seednode and -connect (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-dnsseed", "Ask DNS seeds for peer addresses when short of them (default: 1 unless -connect used or -maxconnections=0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-fixedseeds", "Use the built-in seed addresses when DNS seeds give no peers (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-forcednsseed", "Always ask DNS seeds for peer addresses (default: 0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-listen", "Accept connections from outside (default: 1 if no -proxy, -connect or -maxconnections=0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-listenonion", "Create a Tor onion service automatically (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-maxconnections=<n>",
                tinyformat::FormatToString("Maintain at most <n> automatic connections to peers (default: %u). This limit does not apply to connections manually "
                                           "added via -addnode or the addnode RPC, which have a separate limit of %u. It does not apply to short-lived private "
                                           "broadcast connections either, which have a separate limit of %u.",
                                           DEFAULT_MAX_PEER_CONNECTIONS, MAX_ADDNODE_CONNECTIONS, MAX_PRIVATE_BROADCAST_CONNECTIONS),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-maxreceivebuffer=<n>", tinyformat::FormatToString("Largest receive buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_RECEIVE_BUFFER),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-maxsendbuffer=<n>", tinyformat::FormatToString("Largest send buffer per connection, <n>*1000 bytes (default: %u)", DEFAULT_MAX_SEND_BUFFER),
                ANY_VALUE, CAT_CONNECTION);
    // The case of the suffix matters: 5M is 5 times 1048576, or 5242880 bytes, while 5m is
    // 5000000.
    args.AddArg("-maxuploadtarget=<n>",
                tinyformat::FormatToString("Try to keep the data sent to peers below this amount per 24 hours; peers with the 'download' permission and blocks of "
                                           "the past week are not counted. 0 = no limit (default: %s). Optional unit suffix k, K, m, M, g, G, t or T (default: M); "
                                           "lower case counts in powers of 1000, upper case in powers of 1024",
                                           DEFAULT_MAX_UPLOAD_TARGET),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-onion=<ip:port>", tinyformat::FormatToString("SOCKS5 proxy for Tor onion services only, -noonion to disable (default: %s)", "-proxy"),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy for reaching I2P peers and accepting I2P connections", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-i2pacceptincoming", "Accept incoming I2P connections; needs -i2psam (default: 1)", ANY_VALUE, CAT_CONNECTION);
    // Registered with its value pattern but read back by InitReachableNetworks as plain -onlynet.
    // The network names come from GetNetworkNames, so the help follows that list without an edit
    // here.
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" + util::Join(GetNetworkNames(), ", ") +
                    "). Inbound and manual connections are not affected by this option. It can be specified multiple times to allow multiple networks.",
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-v2transport", "Support the encrypted v2 transport (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-peerbloomfilters", "Serve blocks and transactions filtered by bloom filters to peers (default: 0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-peerblockfilters", "Serve compact block filters to peers per KEP 157 (default: 0)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-txreconciliation", "Reconcile transactions with peers instead of announcing each one (default: 0)", ANY_VALUE | HELP_DEBUG_ONLY, CAT_CONNECTION);
    args.AddArg("-port=<port>",
                tinyformat::FormatToString("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u). Not relevant for I2P "
                                           "(see doc/i2p.md). If set to a value x, the default onion listening port will be set to x+1.",
                                           net.peer_port[0], net.peer_port[1], net.peer_port[2], net.peer_port[3], net.peer_port[4]),
                ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.AddArg(std::string{"-proxy="} + "<ip>[:<port>]" + "[=<network>]",
                std::string{"Connect through SOCKS5 proxy, set -noproxy to disable. "} + "Could end in =network to set the proxy only for that network. " +
                    "The network can be any of ipv4, ipv6, tor or cjdns. " + "(default: disabled)",
                ANY_VALUE | NEEDS_VALUE, CAT_CONNECTION);
    args.AddArg("-proxyrandomize", "Use fresh credentials for every proxy connection, which isolates Tor streams (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-seednode=<ip>", "Connect to a node only to learn peer addresses; the connection ends once it has sent addresses, or after five minutes. May be given several times.", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-networkactive", "Enable all peer-to-peer network activity; the setnetworkactive RPC changes it (default: 1)", ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-timeout=<n>",
                tinyformat::FormatToString("Give up a connection attempt after <n> milliseconds (default: %d; 0 or less: the default)", DEFAULT_CONNECT_TIMEOUT),
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-peertimeout=<n>",
                tinyformat::FormatToString("Seconds after connecting before a peer may be dropped for inactivity (minimum: 1, default: %d)", DEFAULT_PEER_CONNECT_TIMEOUT),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_CONNECTION);
    args.AddArg("-torcontrol=<ip>:<port>",
                tinyformat::FormatToString("Tor control host and port to use if onion listening enabled (default: %s). If no port is specified, the default port of "
                                           "%i will be used.",
                                           DEFAULT_TOR_CONTROL, DEFAULT_TOR_CONTROL_PORT),
                ANY_VALUE, CAT_CONNECTION);
    // Carries MASKED_IN_LOG because the value is a secret. A new option that takes a password or
    // credentials needs the flag too, as -rpcauth, -rpcpassword and -rpcuser have it.
    args.AddArg("-torpassword=<pass>", "Password of the Tor control port (default: empty)", ANY_VALUE | MASKED_IN_LOG, CAT_CONNECTION);
    args.AddArg("-natpmp", "Use PCP or NAT-PMP to map the listening port (default: 1)", ANY_VALUE, CAT_CONNECTION);
    // Joined with + and not formatted, so a percent sign in one of the permission texts would do
    // no harm.
    args.AddArg("-whitebind=<[permissions@]addr>",
                "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port notation for IPv6. Allowed permissions: " +
                    permissions + ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be specified multiple times.",
                ANY_VALUE, CAT_CONNECTION);
    args.AddArg("-whitelist=<[permissions@]IP address or network>",
                "Add permission flags to peers from the given address (e.g. 1.2.3.4) or network in CIDR notation (e.g. 1.2.3.0/24); the permissions are those of "
                "-whitebind. The extra flags \"in\" and \"out\" choose incoming and/or manual outgoing connections (default: incoming only). Can be specified "
                "multiple times.",
                ANY_VALUE, CAT_CONNECTION);
}

// Derives both options of a publisher from one row of the table: the row hashblock yields
// -zmqpubhashblock=<address> and -zmqpubhashblockhwm=<n>. A new publisher therefore takes one more
// row and a larger array size, and its two names cannot drift apart.
void RegisterZmqOptions(ArgsManager& args)
{
    // The second pair of braces belongs to the plain array inside std::array; with a single pair
    // the nested rows would not compile. The rows hold pointers to string literals, which live as
    // long as the program.
    const std::array<std::pair<const char*, const char*>, 5> topics{{
        {"hashblock", "block hashes"},
        {"hashtx", "transaction hashes"},
        {"rawblock", "raw blocks"},
        {"rawtx", "raw transactions"},
        {"sequence", "block and transaction hashes with sequence numbers"},
    }};
    for (const auto& [topic, what] : topics) {
        args.AddArg(tinyformat::FormatToString("-zmqpub%s=<address>", topic), tinyformat::FormatToString("Publish %s at <address>", what), ANY_VALUE, CAT_ZEROMQ);
    }
    for (const auto& [topic, what] : topics) {
        // The placeholder ends at %s; the letters hwm after it are part of the option name.
        args.AddArg(tinyformat::FormatToString("-zmqpub%shwm=<n>", topic),
                    tinyformat::FormatToString("Outbound message high water mark of the publisher of %s (default: %d)", what, DEFAULT_ZMQ_HIGH_WATER_MARK),
                    ANY_VALUE, CAT_ZEROMQ);
    }
}

// Adds the consistency checks, mempool limits and test switches. Names that are to be known but
// not listed go under CAT_HIDDEN with an empty text, and the others under the debugging category.
void RegisterDebugOptions(ArgsManager& args, const NetworkHelpDefaults& net)
{
    // One name for the flags shared by the options that only the debugging help shows. -uacomment
    // is given ANY_VALUE alone, so the regular help lists it although it sits in the same
    // category.
    constexpr uint32_t DEBUG_ONLY{ANY_VALUE | HELP_DEBUG_ONLY};
    args.AddArg("-checkblocks=<n>", tinyformat::FormatToString("How many blocks to check at start-up (default: %u, 0 = all)", DEFAULT_CHECKBLOCKS), DEBUG_ONLY, CAT_DEBUG_TEST);
    // The descriptions come from CHECK_LEVEL_TEXTS, but the range 0-4 is typed by hand and has to
    // be edited along with them.
    args.AddArg("-checklevel=<n>",
                tinyformat::FormatToString("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)", util::Join(CHECK_LEVEL_TEXTS, ", "),
                                           DEFAULT_CHECKLEVEL),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-checkblockindex",
                tinyformat::FormatToString("Do a consistency check for the block tree, chainstate, and other validation data structures every <n> operations. Use 0 "
                                           "to disable. (default: %u, regtest: %u)",
                                           net.main_checks, net.regtest_checks),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-checkaddrman=<n>",
                tinyformat::FormatToString("Run addrman consistency checks every <n> operations. Use 0 to disable. (default: %u)", DEFAULT_ADDRMAN_CONSISTENCY_CHECKS),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-checkmempool=<n>",
                tinyformat::FormatToString("Check the mempool's consistency every <n> transactions. Use 0 to disable. (default: %u, regtest: %u)", net.main_checks,
                                           net.regtest_checks),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    // An empty text under CAT_HIDDEN keeps the name registered without offering it to users.
    // Without this line, a command line or configuration file that contains it would name an
    // option the node does not know.
    args.AddArg("-checkpoints", "", ANY_VALUE, CAT_HIDDEN);
    args.AddArg("-dumptxoutsetpause=<file>", "", ANY_VALUE, CAT_HIDDEN);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", DEBUG_ONLY, CAT_DEBUG_TEST);
    // The default is typed into the text and has to follow DEFAULT_STOPAFTERBLOCKIMPORT, which the
    // load thread uses. The stop comes before the index sync and the mempool load, so neither
    // takes place in such a run.
    args.AddArg("-stopafterblockimport", "Stop after the blocks on disk have been imported (default: 0)", DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-stopatheight", tinyformat::FormatToString("Stop once the active chain reaches this height (default: %u)", DEFAULT_STOPATHEIGHT), DEBUG_ONLY,
                CAT_DEBUG_TEST);
    args.AddArg("-limitancestorcount=<n>",
                tinyformat::FormatToString("Refuse transactions with <n> or more unconfirmed ancestors in the mempool (default: %u)", kernel::DEFAULT_ANCESTOR_LIMIT),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-limitancestorsize", "", ANY_VALUE, CAT_HIDDEN);
    args.AddArg("-limitdescendantsize", "", ANY_VALUE, CAT_HIDDEN);
    args.AddArg("-limitdescendantcount=<n>",
                tinyformat::FormatToString("Refuse transactions that would give an unconfirmed ancestor <n> or more descendants in the mempool (default: %u)",
                                           kernel::DEFAULT_DESCENDANT_LIMIT),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-test=<option>", "Pass a test-only option. Options include : " + util::Join(TEST_OPTION_DOCS, ", ") + ".", DEBUG_ONLY, CAT_DEBUG_TEST);
    // The default and the maximum are the same constant, so the option can only lower the limit.
    args.AddArg("-limitclustercount=<n>",
                tinyformat::FormatToString("Refuse transactions that would join a cluster of more than <n> unconfirmed transactions (default: %u, maximum: %u)",
                                           kernel::DEFAULT_CLUSTER_LIMIT, kernel::DEFAULT_CLUSTER_LIMIT),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    // A kilovirtual byte is 1000 virtual bytes. Both figures have to be in that unit already,
    // because nothing converts them here.
    args.AddArg("-limitclustersize=<n>",
                tinyformat::FormatToString("Refuse transactions that would join a cluster above <n> kilovirtual bytes (default: %u, at most %d)",
                                           kernel::DEFAULT_CLUSTER_SIZE_LIMIT_KVB, init::MAX_CLUSTER_SIZE_KVB),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-capturemessages", "Write every peer-to-peer message to disk", DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-mocktime=<n>", tinyformat::FormatToString("Replace actual time with UNIX epoch time (default: 0, at most %d)", MAX_MOCK_TIME), DEBUG_ONLY,
                CAT_DEBUG_TEST);
    // One budget for two caches: the figure is their sum, not the size of each.
    args.AddArg("-maxsigcachesize=<n>",
                tinyformat::FormatToString("Limit sum of signature cache and script execution cache sizes to <n> MiB (default: %u, at most %d or half the machine's memory)",
                                           DEFAULT_MAX_SIG_CACHE_MIB, init::MAX_SIG_CACHE_MIB),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    // count() gives the bare number of ticks of the duration, and the text calls it seconds. The
    // constant must therefore keep a unit of seconds: a day prints as 86400, but the same day held
    // in hours would print as 24.
    args.AddArg("-maxtipage=<n>",
                tinyformat::FormatToString("The node counts as in initial block download while its tip is older than <n> seconds (default: %u, at least 0)",
                                           DEFAULT_MAX_TIP_AGE.count()),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-printpriority", tinyformat::FormatToString("Log the fee rate of each transaction, in %s/kvB, when building blocks (default: %u)", CURRENCY_UNIT, 0),
                DEBUG_ONLY, CAT_DEBUG_TEST);
    // InitNetworkOptions checks the values later: a comment with characters outside the safe set
    // stops start-up, and so does a user agent above MAX_USER_AGENT_LENGTH once all comments are
    // in it.
    args.AddArg("-uacomment=<cmt>", "Append a comment to the user agent", ANY_VALUE, CAT_DEBUG_TEST);
}

void RegisterRelayOptions(ArgsManager& args)
{
    args.AddArg("-acceptnonstdtxn", tinyformat::FormatToString("Relay and mine non-standard transactions (test networks only; default: %u)", kernel::DEFAULT_ACCEPT_NON_STD_TXN),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_NODE_RELAY);
    args.AddArg("-incrementalrelayfee=<amt>",
                tinyformat::FormatToString("Fee rate (in %s/kvB) that each replacement and mempool trimming step must add (default: %s)", CURRENCY_UNIT,
                                           FormatHelpAmount(kernel::DEFAULT_INCREMENTAL_RELAY_FEE)),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_NODE_RELAY);
    // By the rule in the text, at a rate of 0.00003000 per kvB an output that takes 100 virtual
    // bytes to spend is dust when it is worth less than 0.00000300.
    args.AddArg("-dustrelayfee=<amt>",
                tinyformat::FormatToString("Fee rate (in %s/kvB) that defines dust: an output worth less than the fee of spending it at this rate (default: %s)",
                                           CURRENCY_UNIT, FormatHelpAmount(kernel::DEFAULT_DUST_RELAY_TX_FEE)),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_NODE_RELAY);
    // Registered with the relay options but listed in the debugging category. The limit to regtest
    // is a statement in the text; the registration itself is the same for all chains.
    args.AddArg("-acceptstalefeeestimates",
                tinyformat::FormatToString("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if they are %s hours old",
                                           "regtest only; ", 0, std::to_string(CBlockPolicyEstimator::MAX_FILE_AGE_HOURS)),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    // Makes a transaction with many signature operations count as larger than its bytes: at 20
    // bytes per operation, 100 operations count as 2000 bytes.
    args.AddArg("-bytespersigop", tinyformat::FormatToString("Bytes each signature operation counts as for relay and mining (default: %u)", DEFAULT_BYTES_PER_SIGOP),
                ANY_VALUE, CAT_NODE_RELAY);
    args.AddArg("-datacarrier", "Relay and mine transactions that carry data (default: 1)", ANY_VALUE, CAT_NODE_RELAY);
    // The limit is on the sum over a transaction's outputs, not on a single script: with 100000,
    // two data scripts of 60000 bytes are refused together although either would pass alone.
    args.AddArg("-datacarriersize",
                tinyformat::FormatToString("Relay and mine transactions whose data-carrying output scripts hold at most this many bytes together (default: %u)",
                                           DEFAULT_DATACARRIER_BYTES),
                ANY_VALUE, CAT_NODE_RELAY);
    args.AddArg("-permitbaremultisig",
                tinyformat::FormatToString("Relay transactions that create bare multisig outputs (default: %u)", kernel::DEFAULT_PERMIT_BAREMULTISIG), ANY_VALUE, CAT_NODE_RELAY);
    args.AddArg("-minrelaytxfee=<amt>",
                tinyformat::FormatToString("Fee rates (in %s/kvB) below this count as zero for relay, mining and transaction creation (default: %s)", CURRENCY_UNIT,
                                           FormatHelpAmount(kernel::DEFAULT_MIN_RELAY_TX_FEE)),
                ANY_VALUE, CAT_NODE_RELAY);
    // The text names the wallet's payments and submitpackage because the option does not cover
    // them; a user who relies on it for privacy has to know that those still go to the usual
    // peers.
    args.AddArg("-privatebroadcast", "Send transactions submitted with sendrawtransaction to the network only through short-lived private connections over Tor or I2P; "
                "the wallet's own payments and submitpackage are relayed to the usual peers (default: 0)", ANY_VALUE,
                CAT_NODE_RELAY);
    args.AddArg("-whitelistforcerelay", "Give whitelisted peers with default permissions the 'forcerelay' permission (default: 0)", ANY_VALUE, CAT_NODE_RELAY);
    args.AddArg("-whitelistrelay", "Give whitelisted peers with default permissions the 'relay' permission (default: 1)", ANY_VALUE, CAT_NODE_RELAY);
}

// Adds the options of the miner registry and the IPFS services. The IPFS ones are read at
// different moments: OpenNetworkStores reads -ipfspintrackermax whether or not -ipfsapi is given,
// while StartIPFSServices gets to -ipfsautopinsites only after it has parsed a usable -ipfsapi.
void RegisterNetworkOwnOptions(ArgsManager& args)
{
    // Takes the name of a file and not the key, so the secret does not appear among the process
    // arguments or in the configuration file.
    args.AddArg("-minerauthoritypqkeyfile=<file>",
                "File with the SLH-DSA-SHA2-256s secret key (hex) of the miner authority. ZLTM registry RPCs sign with it once the ZLTM-PQ height is reached. "
                "Create it with createauthoritypqkey.",
                ANY_VALUE, CAT_OPTIONS);
    // Off unless set: StartIPFSServices returns at once on an empty value. A value it cannot parse
    // is logged as a warning and leaves the client unconfigured, so a typing error here does not
    // stop the node.
    args.AddArg("-ipfsapi=<host:port>",
                "Connect to a local kubo (IPFS) HTTP API daemon at this address. Enables auto-pinning of CIDs anchored on-chain via zlt1/zlt2/zlt3 commitments. "
                "Leave unset to disable. Example: 127.0.0.1:5001",
                ANY_VALUE, CAT_OPTIONS);
    // The default of 1 is typed into the text; StartIPFSServices falls back to true by itself, and
    // the two have to stay equal.
    args.AddArg("-ipfsautopinsites",
                "With -ipfsapi: also pin the content of public site anchors (zltS) when their block is connected, and catch up on missed ones (default: 1). "
                "Private anchors (zltP) are never pinned.",
                ANY_VALUE, CAT_OPTIONS);
    args.AddArg("-ipfspintrackermax=<n>",
                tinyformat::FormatToString("Maximum number of pending pin tracker entries before new commitments are rejected (default: %u). Prevents disk "
                                           "exhaustion from unresolved encrypted IPFS commitments.",
                                           DEFAULT_IPFS_PIN_TRACKER_MAX),
                ANY_VALUE, CAT_OPTIONS);
}

// Adds the options for blocks this node builds. The first two work together: with a largest weight
// of 4000000 and 8000 reserved for the header and coinbase, 3992000 is left for the other
// transactions.
void RegisterBlockCreationOptions(ArgsManager& args)
{
    args.AddArg("-blockmaxweight=<n>", tinyformat::FormatToString("Largest weight of a block this node builds (default: %d)", DEFAULT_BLOCK_MAX_WEIGHT),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_BLOCK_CREATION);
    args.AddArg("-blockreservedweight=<n>",
                tinyformat::FormatToString("Weight kept free in built blocks for the header and the largest coinbase the mining software may add (default: %d)",
                                           DEFAULT_BLOCK_RESERVED_WEIGHT),
                ANY_VALUE, CAT_BLOCK_CREATION);
    args.AddArg("-blockmintxfee=<amt>",
                tinyformat::FormatToString("Lowest fee rate (in %s/kvB) of transactions included in built blocks (default: %s)", CURRENCY_UNIT,
                                           FormatHelpAmount(DEFAULT_BLOCK_MIN_TX_FEE)),
                ANY_VALUE, CAT_BLOCK_CREATION);
    args.AddArg("-blockversion=<n>", "Override the version of built blocks, for testing forks", ANY_VALUE | HELP_DEBUG_ONLY, CAT_BLOCK_CREATION);
}

// Adds the options of the RPC and REST server. Access depends on several of them at once:
// -rpcallowip admits source addresses, -rpcbind has an effect only together with it, the user,
// password, -rpcauth and cookie options decide who can log in, and -rpcwhitelist narrows what a
// user may call.
void RegisterRpcServerOptions(ArgsManager& args, const NetworkHelpDefaults& net)
{
    args.AddArg("-rest", "Accept public REST requests (default: 0)", ANY_VALUE, CAT_RPC_SERVER);
    args.AddArg("-rpcallowip=<ip>",
                "Allow JSON-RPC connections from the given source: an address (e.g. 1.2.3.4), a network with netmask (e.g. 1.2.3.4/255.255.255.0) or prefix "
                "length (e.g. 1.2.3.4/24), all of IPv4 (0.0.0.0/0) or all of IPv6 (::/0). May be given several times",
                ANY_VALUE, CAT_RPC_SERVER);
    args.AddArg("-rpcauth=<userpw>",
                "User name and HMAC-SHA-256 hashed password for JSON-RPC connections, as <USERNAME>:<SALT>$<HASH>; the client logs in with the user name and "
                "the password itself. May be given several times",
                ANY_VALUE | MASKED_IN_LOG, CAT_RPC_SERVER);
    args.AddArg("-rpcbind=<addr>[:port]",
                "Listen for JSON-RPC connections on the given address; ignored unless -rpcallowip is given too. Never expose the RPC server to untrusted "
                "networks. The port, when given, overrides -rpcport; use [host]:port for IPv6. May be given several times (default: 127.0.0.1 and ::1)",
                ANY_VALUE | PER_NETWORK, CAT_RPC_SERVER);
    args.AddArg("-rpcdoccheck", "Report an RPC whose documentation does not match its results as an error when it runs (default: 0)", ANY_VALUE | HELP_DEBUG_ONLY,
                CAT_RPC_SERVER);
    args.AddArg("-rpccookiefile=<loc>", "Location of the authentication cookie; a relative path is taken from the network data directory (default: data dir)",
                ANY_VALUE, CAT_RPC_SERVER);
    // A umask of 0077 clears the permission bits of group and others, so a file created with mode
    // 0666 ends up as 0600, open to its owner only.
    args.AddArg("-rpccookieperms=<readable-by>", "Who may read the authentication cookie file: owner, group or all (default: owner [via umask 0077])", ANY_VALUE,
                CAT_RPC_SERVER);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", ANY_VALUE | MASKED_IN_LOG, CAT_RPC_SERVER);
    args.AddArg("-rpcport=<port>",
                tinyformat::FormatToString("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: %u)",
                                           net.rpc_port[0], net.rpc_port[1], net.rpc_port[2], net.rpc_port[3], net.rpc_port[4]),
                ANY_VALUE | PER_NETWORK, CAT_RPC_SERVER);
    // The largest value comes from int32_t, 2147483647 seconds or about 68 years.
    args.AddArg("-rpcservertimeout=<n>",
                tinyformat::FormatToString("Seconds an HTTP request may take, from -1 to %d; 0 and -1 set no limit (default: %d)",
                                           std::numeric_limits<int32_t>::max(), DEFAULT_HTTP_SERVER_TIMEOUT),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_RPC_SERVER);
    args.AddArg("-rpcthreads=<n>", tinyformat::FormatToString("Number of threads that serve RPC calls (default: %d, at most %d; 0 or less: one)", DEFAULT_HTTP_THREADS, init::MAX_RPC_THREADS), ANY_VALUE,
                CAT_RPC_SERVER);
    args.AddArg("-rpcuser=<user>", "User name for JSON-RPC connections", ANY_VALUE | MASKED_IN_LOG, CAT_RPC_SERVER);
    // Lists for one user are intersected, so a second list can only take calls away:
    // alice:getblock,stop together with alice:stop leaves her stop alone.
    args.AddArg("-rpcwhitelist=<whitelist>",
                "Allow a user only the listed RPC calls, as <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. Several lists for one user are intersected. See "
                "-rpcwhitelistdefault for users without a list.",
                ANY_VALUE, CAT_RPC_SERVER);
    // Three states and not two: unset, the empty list applies once some -rpcwhitelist exists; 0
    // never applies it; 1 applies it even without one. An unset option is therefore not the same
    // as either value.
    args.AddArg("-rpcwhitelistdefault",
                "Whether users without -rpcwhitelist get an empty list. Unless set to 0, they do as soon as any -rpcwhitelist is given; when set to 1 they do "
                "even without one.",
                ANY_VALUE, CAT_RPC_SERVER);
    args.AddArg("-rpcworkqueue=<n>", tinyformat::FormatToString("Largest number of RPC calls waiting for a thread (default: %d)", DEFAULT_HTTP_WORKQUEUE),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_RPC_SERVER);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY_VALUE, CAT_RPC_SERVER);
}

} // namespace

// Entry point for a node program's options. can_listen_ipc tells whether the program can serve
// other processes, and total_memory is handed on for the -dbcache text. The network defaults are
// built once, before the groups that print them, and the names kept out of the help are collected
// along the way and registered at the end.
void RegisterNodeOptions(ArgsManager& args, bool can_listen_ipc, std::optional<size_t> total_memory)
{
    RegisterHelpOptions(args);
    // Sits in the debugging category without HELP_DEBUG_ONLY, so the regular help tells users how
    // to see the options it leaves out.
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY_VALUE, CAT_DEBUG_TEST);
    init::RegisterLoggingOptions(args);

    // Only to fill the help defaults; released on return.
    const NetworkHelpDefaults net{BuildNetworkHelpDefaults()};

    // Options other programs own, accepted by the node but never listed.
    std::vector<std::string> hidden{"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash", "-uiplatform"};

    RegisterGeneralOptions(args, net, total_memory);
    RegisterConnectionOptions(args, net);
    g_wallet_init_interface.AddWalletOptions(args);
    RegisterZmqOptions(args);
    RegisterDebugOptions(args, net);
    RegisterChainOptions(args);
    RegisterRelayOptions(args);
    RegisterNetworkOwnOptions(args);
    RegisterBlockCreationOptions(args);
    RegisterRpcServerOptions(args, net);

    // A program that cannot listen leaves -ipcbind unregistered, so its help does not offer an
    // option that would have no effect there.
    if (can_listen_ipc) {
        args.AddArg("-ipcbind=<address>", "Listen for connections from other processes on <address>", ANY_VALUE, CAT_IPC);
    }

    // The daemon refuses both itself; they stay accepted so it can say so.
    hidden.emplace_back("-daemon");
    hidden.emplace_back("-daemonwait");
    // Has to come after the last addition to hidden: a name appended below this call would not be
    // registered.
    args.AddHiddenOptions(hidden);
}
