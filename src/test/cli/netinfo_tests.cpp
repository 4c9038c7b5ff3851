/*
 * Checks the text dashboard behind -netinfo by giving its request handler hand-made JSON replies
 * and comparing the output down to single columns. Peer and Batch write the reply, Dashboard runs
 * it through BuildRequest and then HandleReply, and Lines cuts the result so that a test can
 * address a row by index. The order of the two calls matters, because the level parsed while
 * building the request decides what the reply is turned into. The fixture pins the clock, so ages
 * come out the same on each run.
 */
#include <cli/netinfo.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <util/time.h>
#include <test/util/json_text.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t NOW{1700000000};

std::string Text(int64_t value) { return std::to_string(value); }

// Tests edit this text by searching for 310000 and for the empty localaddresses member, so both
// must stay spelled exactly like this.
const std::string NETWORKINFO_RESULT{
    R"({"version":310000,"protocolversion":70016,"subversion":"/Zlettin:0.3.2/",)"
    R"("localservicesnames":["NETWORK","WITNESS"],"localaddresses":[],)"
    R"("networks":[{"name":"ipv4","reachable":true},{"name":"ipv6","reachable":false},{"name":"onion","reachable":true}]})"};

// Puts the getnetworkinfo reply (id 1) ahead of the getpeerinfo reply (id 0), the reverse of the
// request order, so matching replies by position instead of by id would fail.
std::string Batch(const std::string& peers, const std::string& network = NETWORKINFO_RESULT)
{
    return R"([{"result":)" + network + R"(,"error":null,"id":1},{"result":)" + peers + R"(,"error":null,"id":0}])";
}

/** An outbound ipv4 peer with every required member; the extra members replace or add to them. */
std::string Peer(const std::string& extra = "")
{
    UniValue peer{Json(R"({"id":1,"network":"ipv4","inbound":false,"connection_type":"outbound-full-relay","version":70016,"subver":"/s/",)"
                       R"("conntime":)" + Text(NOW - 120) + R"(,"last_block":0,"lastrecv":0,"lastsend":0,"last_transaction":0,)"
                       R"("kep152_hb_from":false,"kep152_hb_to":false,"addr":"a:1","addr_relay_enabled":true})")};
    // The extra text starts with a comma, which substr(1) drops before the braces are added. An
    // empty string has to skip this block, since substr(1) on it throws std::out_of_range.
    if (!extra.empty()) {
        const UniValue members{Json("{" + extra.substr(1) + "}")};
        for (size_t i{0}; i < members.Size(); ++i) peer.SetKeyValue(members.GetKeys()[i], members[i]);
    }
    return peer.Write();
}

class Netinfo : public testing::Test
{
protected:
    void SetUp() override
    {
        globalArgs.ResetAll();
        SetMockTime(std::chrono::seconds{NOW});
    }
    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        globalArgs.ResetAll();
    }

    // Uses a new handler per call, so no level or filter survives from an earlier one. The error
    // check is an EXPECT because the ASSERT macros need a function returning void.
    static std::string Dashboard(const std::vector<std::string>& args, const std::string& batch)
    {
        NetinfoRequestHandler handler;
        handler.BuildRequest("", args);
        const UniValue reply{handler.HandleReply(Json(batch))};
        EXPECT_TRUE(reply["error"].IsNull()) << reply.Write();
        return reply["result"].GetStr();
    }

    // Keeps what follows the last newline, so "a\n" gives "a" and an empty string, and an empty
    // text gives one empty line.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start{0};
        for (size_t end{text.find('\n')}; end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
        }
        lines.push_back(text.substr(start));
        return lines;
    }
};

TEST_F(Netinfo, ArgumentsChooseLevelAndOutboundOnly)
{
    const std::string peers{"[" + Peer() + "," + Peer(R"(,"id":2,"inbound":true,"connection_type":"inbound")") + "]"};
    const std::string level_error{"invalid -netinfo level argument: %\nFor more information, run: zeltar-cli -netinfo help"};
    const std::string outonly_error{"invalid -netinfo outonly argument: %\nFor more information, run: zeltar-cli -netinfo help"};
    const std::string outonly_at_zero{
        "invalid -netinfo outonly argument: o\nThe outonly argument is only valid for a level greater than 0 (the first argument). "
        "For more information, run: zeltar-cli -netinfo help"};
    const auto with{[](std::string text, const std::string& word) { return text.replace(text.find('%'), 1, word); }};
    // The level is accepted as plain digits from 0 to 255 and values above 4 count as 4, so 255
    // passes and 256 is refused. Leading zeros pass (000 is 0), while a sign, a space, a decimal
    // point or an empty string does not. The second word must be exactly o or outonly and needs a
    // level above 0; a third word is ignored.
    const struct {
        std::vector<std::string> args;
        int level; // -1: refused with error
        bool outbound_only;
        std::string error;
    } cases[]{
        {{}, 0, false, ""},
        {{"0"}, 0, false, ""},
        {{"000"}, 0, false, ""},
        {{"1"}, 1, false, ""},
        {{"2"}, 2, false, ""},
        {{"3"}, 3, false, ""},
        {{"4"}, 4, false, ""},
        {{"5"}, 4, false, ""},
        {{"200"}, 4, false, ""},
        {{"255"}, 4, false, ""},
        {{"1", "o"}, 1, true, ""},
        {{"1", "outonly"}, 1, true, ""},
        {{"2", "o", "ignored"}, 2, true, ""},
        {{"256"}, -1, false, with(level_error, "256")},
        {{"-1"}, -1, false, with(level_error, "-1")},
        {{"+1"}, -1, false, with(level_error, "+1")},
        {{"1.0"}, -1, false, with(level_error, "1.0")},
        {{"abc"}, -1, false, with(level_error, "abc")},
        {{" 1"}, -1, false, with(level_error, " 1")},
        {{""}, -1, false, with(level_error, "")},
        {{"0", "o"}, -1, false, outonly_at_zero},
        {{"1", "out"}, -1, false, with(outonly_error, "out")},
        {{"1", "OUTONLY"}, -1, false, with(outonly_error, "OUTONLY")},
    };
    for (const auto& c : cases) {
        const std::string label{c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "")};
        NetinfoRequestHandler handler;
        if (c.level < 0) {
            try {
                handler.BuildRequest("", c.args);
                ADD_FAILURE() << label;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error) << label;
            }
            continue;
        }
        EXPECT_EQ(handler.BuildRequest("", c.args).Write(),
                  R"([{"method":"getpeerinfo","params":null,"id":0,"jsonrpc":"2.0"},)"
                  R"({"method":"getnetworkinfo","params":null,"id":1,"jsonrpc":"2.0"}])");
        const std::string text{Dashboard(c.args, Batch(peers))};
        const std::vector<std::string> lines{Lines(text)};
        const bool listed{text.find("<->") != std::string::npos};
        EXPECT_EQ(listed, c.level > 0) << label;
        // Without a listing the third line belongs to the counts table, so the heading checks
        // below would look at the wrong text.
        if (!listed) continue;
        // The heading shows the address column at levels 2 and 4, the version column at 3 and 4.
        EXPECT_EQ(lines[2].find("address") != std::string::npos, c.level == 2 || c.level == 4) << label;
        EXPECT_EQ(lines[2].find("version") != std::string::npos, c.level == 3 || c.level == 4) << label;
        // A listed inbound row starts with a space, because the direction is right-aligned to
        // three characters. The counts table also has a row named in, but it starts at the first
        // column and does not match this search.
        EXPECT_EQ(text.find("\n in ") == std::string::npos, c.outbound_only) << label;
    }
}

TEST_F(Netinfo, HelpTextFillsTheHighestLevel)
{
    // The reference is bound straight to a member of the temporary handler, which keeps that
    // object alive until the end of the test if the text is stored in it.
    const std::string& help{NetinfoRequestHandler{}.m_help_text};
    EXPECT_EQ(help.find("%"), std::string::npos);
    for (const char* part : {
             "-netinfo (level [outonly]) | help\n\nReturns a network peer connections dashboard",
             "An optional argument from 0 to 4 can be passed for different peers listings; values above 4 up to 255 are parsed as 4.\n",
             "1. level (integer 0-4, optional)  Specify",
             "* The peers listing in levels 1-4 displays",
             "> zeltar-cli -netinfo 4\n\nFull dashboard, but with outbound peers only\n> zeltar-cli -netinfo 4 outonly\n\n",
             "> watch --interval 1 --no-title zeltar-cli -netinfo 4\n\n",
         }) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(help.ends_with("See this help\n> zeltar-cli -netinfo help\n"));
}

TEST_F(Netinfo, ListingColumnsOfOnePeer)
{
    // Column positions of a one-peer listing at level 1 with the starting widths.
    const std::map<std::string, std::pair<size_t, size_t>> columns{
        {"dir", {0, 3}}, {"type", {4, 6}}, {"net", {11, 5}}, {"serv", {17, 6}}, {"v", {24, 2}}, {"mping", {26, 7}},
        {"ping", {33, 7}}, {"send", {40, 5}}, {"recv", {45, 5}}, {"txn", {50, 5}}, {"blk", {55, 5}}, {"hb", {62, 2}},
        {"addrp", {65, 5}}, {"addrl", {70, 6}}, {"age", {76, 5}}, {"id", {82, 2}},
    };
    // Pings arrive in seconds and are shown in rounded milliseconds: 0.0625 is 62.5 and prints 63,
    // 999.9994 prints 999999, and 1000 would need a seventh digit and prints a dash. Minute
    // columns divide and cut toward zero, so 119 seconds give 1, 150 give 2, and a time 90 seconds
    // ahead of the clock gives -1. A missing ping or a zero connection time leaves the cell blank;
    // a zero transaction time does too, unless relaytxes is false, which shows a star.
    const struct {
        std::string extra;
        std::string column;
        std::string shown;
    } cases[]{
        {"", "dir", "out"},
        {R"(,"inbound":true,"connection_type":"inbound")", "dir", " in"},
        {R"(,"inbound":true,"connection_type":"inbound")", "type", "      "},
        {"", "type", "  full"},
        {R"(,"connection_type":"block-relay-only")", "type", " block"},
        {R"(,"connection_type":"feeler")", "type", "feeler"},
        {R"(,"connection_type":"addr-fetch")", "type", "  addr"},
        {R"(,"connection_type":"private-broadcast")", "type", "  priv"},
        {R"(,"network":"cjdns")", "net", "cjdns"},
        {R"(,"servicesnames":["NETWORK","WITNESS","NETWORK_LIMITED","P2P_V2","COMPACT_FILTERS"])", "serv", " nwl2c"},
        {R"(,"servicesnames":[])", "serv", "      "},
        {"", "v", " 1"},
        {R"(,"transport_protocol_type":"v2")", "v", " 2"},
        {R"(,"transport_protocol_type":"detecting")", "v", "  "},
        {"", "mping", "       "},
        {R"(,"minping":0.0005)", "mping", "      1"},
        {R"(,"pingtime":0.0625)", "ping", "     63"},
        {R"(,"pingtime":999.9994)", "ping", " 999999"},
        {R"(,"pingtime":1000)", "ping", "      -"},
        {R"(,"lastsend":)" + Text(NOW + 3), "send", "   -3"},
        {R"(,"lastrecv":)" + Text(NOW - 7), "recv", "    7"},
        // Printed whole, wrapped like the machine's subtraction.
        {R"(,"lastsend":-9223372036854775808)", "send", "-9223"},
        {"", "txn", "     "},
        {R"(,"relaytxes":false)", "txn", "    *"},
        {R"(,"relaytxes":false,"last_transaction":)" + Text(NOW - 150), "txn", "    2"},
        {R"(,"last_block":)" + Text(NOW + 90), "blk", "   -1"},
        {R"(,"last_block":)" + Text(NOW - 119), "blk", "    1"},
        {"", "hb", "  "},
        {R"(,"kep152_hb_to":true,"kep152_hb_from":true)", "hb", ".*"},
        {R"(,"kep152_hb_from":true)", "hb", " *"},
        {"", "addrp", "     "},
        {R"(,"addr_relay_enabled":false)", "addrp", "    ."},
        {R"(,"addr_relay_enabled":null)", "addrp", "    ."},
        {R"(,"addr_relay_enabled":false,"addr_processed":5)", "addrp", "    5"},
        {R"(,"addr_rate_limited":12)", "addrl", "    12"},
        {"", "age", "    2"},
        {R"(,"conntime":0)", "age", "     "},
        {R"(,"conntime":)" + Text(NOW + 90), "age", "   -1"},
        {"", "id", " 1"},
    };
    // The services cell holds one character per name: n, w, l, 2 and c for the five names in the
    // case above. In addrp a processed count wins over the dot that marks disabled address relay,
    // and a null addr_relay_enabled counts as disabled.
    for (const auto& c : cases) {
        const std::vector<std::string> lines{Lines(Dashboard({"1"}, Batch("[" + Peer(c.extra) + "]")))};
        const auto [start, length]{columns.at(c.column)};
        // Has to stop the test, since lines[3] would be read out of bounds if the output were
        // shorter.
        ASSERT_GT(lines.size(), 3u);
        // For the lowest lastsend value, NOW minus it wraps to -9223372035154775808. That is wider
        // than the five-character column, so the comparison sees just the leading -9223.
        EXPECT_EQ(lines[3].substr(start, length), c.shown) << c.extra << "\n" << lines[2] << "\n" << lines[3];
    }
}

TEST_F(Netinfo, SortsByDirectionThenMinimumPingAndShowsOptionalColumns)
{
    // The peers arrive out of the expected order, so a missing sort is noticed. Of the inbound
    // ones, 4 has no minimum ping and 2 has 0.3; of the outbound ones, 3 and 5 have none, 6 has
    // 0.1 and 1 has 0.2.
    const std::string peers{"[" +
                            Peer(R"(,"id":1,"minping":0.2)") + "," +
                            Peer(R"(,"id":2,"inbound":true,"connection_type":"inbound","minping":0.3)") + "," +
                            Peer(R"(,"id":3)") + "," +
                            Peer(R"(,"id":4,"inbound":true,"connection_type":"inbound")") + "," +
                            Peer(R"(,"id":5,"mapped_as":64496,"version":0,"subver":"")") + "," +
                            Peer(R"(,"id":6,"minping":0.1,"version":0,"subver":"/v/")") + "]"};
    const std::vector<std::string> lines{Lines(Dashboard({"3"}, Batch(peers)))};
    ASSERT_GT(lines.size(), 9u);
    EXPECT_EQ(lines[2], "<->   type   net   serv  v  mping   ping send recv  txn  blk  hb addrp addrl  age  asmap id version");
    // Inbound first; in each direction a peer without a minimum ping first. Ids 3 and 5 tie.
    std::vector<std::string> ids;
    // The id starts at 82 in the plain listing; the asmap column, present because peer 5 has
    // mapped_as, takes seven characters and moves it to 89.
    for (size_t i{3}; i < 9; ++i) ids.push_back(lines[i].substr(89, 2));
    EXPECT_EQ(ids[0], " 4");
    EXPECT_EQ(ids[1], " 2");
    EXPECT_TRUE((ids[2] == " 3" && ids[3] == " 5") || (ids[2] == " 5" && ids[3] == " 3")) << ids[2] << ids[3];
    EXPECT_EQ(ids[4], " 6");
    EXPECT_EQ(ids[5], " 1");
    for (size_t i{3}; i < 9; ++i) {
        const std::string id{lines[i].substr(89, 2)};
        // From offset 81 come the seven-character asmap cell, a space, the id, a space and the
        // version text. The eight spaces expected for the other peers are the blank asmap cell
        // plus that first space.
        const std::string asmap_and_rest{lines[i].substr(81)};
        if (id == " 5") {
            EXPECT_EQ(asmap_and_rest, "  64496  5 ") << "version 0 with no subversion shows nothing";
        } else if (id == " 6") {
            EXPECT_EQ(asmap_and_rest, std::string(8, ' ') + " 6 0/v/");
        } else {
            EXPECT_EQ(asmap_and_rest, std::string(8, ' ') + id + " 70016/s/");
        }
    }
    EXPECT_EQ(lines[9], std::string(31, ' ') + "ms     ms  sec  sec  min  min" + std::string(18, ' ') + "min");
}

TEST_F(Netinfo, CountsTableShowsReachableNetworksAndPeerOnlyColumns)
{
    // Five peers arrive but four are counted: the one with network foo is left out, and its
    // missing members cause no error. The ipv6 peer is counted although its network is unreachable
    // and has no column, so the out row totals 3 while its network columns add up to 2 (ipv4 1,
    // int 1).
    const std::string peers{"[" +
                            Peer(R"(,"network":"not_publicly_routable","inbound":true,"connection_type":"inbound")") + "," +
                            Peer(R"(,"network":"internal","connection_type":"manual")") + "," +
                            Peer(R"(,"connection_type":"block-relay-only")") + "," +
                            Peer(R"(,"network":"ipv6")") + "," +
                            R"({"network":"foo"})" + "]"};
    // The npr, int and manual columns appear because a peer of that kind is present; the dashboard
    // without peers further down lacks all three.
    EXPECT_EQ(Dashboard({}, Batch(peers)),
              "Zeltar client v0.3.2 - server 70016/Zlettin:0.3.2/\n"
              "\n"
              "         ipv4   onion     npr     int   total   block  manual\n"
              "in          0       0       1       0       1\n"
              "out         1       0       0       1       3       1       1\n"
              "total       1       0       1       1       4\n"
              "\n"
              "Local services: network, witness\n"
              "\n"
              "Local addresses: n/a\n");

    std::string network{NETWORKINFO_RESULT};
    // 19 is the length of the searched text with its quotes, colon and brackets, so exactly that
    // member is replaced.
    network.replace(network.find(R"("localaddresses":[])"), 19,
                    R"("localaddresses":[{"address":"192.0.2.1","port":1617,"score":4},{"address":"2001:db8::1","port":41617,"score":123456}])");
    SelectBaseChainParams(ChainType::REGTEST);
    globalArgs.ForceSetOption("-regtest", "1");
    const std::string text{Dashboard({"1"}, Batch("[]", network))};
    // Put back here because the fixture's TearDown resets the options and the clock but not the
    // selected chain.
    SelectBaseChainParams(ChainType::MAIN);
    EXPECT_EQ(text,
              "Zeltar client v0.3.2 regtest - server 70016/Zlettin:0.3.2/ - services nw\n"
              "\n"
              "         ipv4   onion   total   block\n"
              "in          0       0       0\n"
              "out         0       0       0       0\n"
              "total       0       0       0\n"
              "\n"
              "Local addresses\n"
              "192.0.2.1       port   1617    score      4\n"
              "2001:db8::1     port  41617    score 123456");
}

TEST_F(Netinfo, RefusesOldServersBadMembersAndShortBatches)
{
    // Returns the whole reply object and checks nothing, so a test can look at errors that
    // Dashboard would report as failures.
    const auto handle{[](const std::vector<std::string>& args, const std::string& batch) {
        NetinfoRequestHandler handler;
        handler.BuildRequest("", args);
        return handler.HandleReply(Json(batch));
    }};
    std::string old_server{NETWORKINFO_RESULT};
    // The first 310000 in the text is the server version. 209899 is one below the lowest accepted
    // value, 209900, which is tried further down.
    old_server.replace(old_server.find("310000"), 6, "209899");
    try {
        handle({}, Batch("[]", old_server));
        ADD_FAILURE() << "version 209899 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "-netinfo requires zeltard server to be running v0.21.0 and up");
    }
    std::string oldest_accepted{NETWORKINFO_RESULT};
    oldest_accepted.replace(oldest_accepted.find("310000"), 6, "209900");
    EXPECT_TRUE(handle({}, Batch("[]", oldest_accepted))["result"].IsStr());

    // getpeerinfo's error first, even when getnetworkinfo failed too.
    EXPECT_EQ(handle({}, R"([{"result":null,"error":{"code":-1,"message":"n"},"id":1},{"result":null,"error":{"code":-32601,"message":"p"},"id":0}])")
                  .Write(),
              R"({"result":null,"error":{"code":-32601,"message":"p"},"id":0})");
    EXPECT_EQ(handle({}, R"([{"result":null,"error":{"code":-28,"message":"n"},"id":1},{"result":[],"error":null,"id":0}])")["error"]["code"].GetValStr(),
              "-28");

    // Counted without its id at level 0; at level 1 the missing id fails the whole dashboard.
    const std::string without_id{"[" + Peer(R"(,"id":null)") + "]"};
    EXPECT_NE(Dashboard({}, Batch(without_id)).find("out         1       0       1       0"), std::string::npos);
    EXPECT_THROW(handle({"1"}, Batch(without_id)), UniValue::type_error);
    EXPECT_THROW(handle({}, Batch(R"([{"network":"ipv4","inbound":"no","connection_type":"inbound"}])")), UniValue::type_error);
    // Three malformed replies: a batch without the getnetworkinfo answer, a single object instead
    // of an array, and a batch of two with an id 2 that belongs to neither request.
    EXPECT_THROW(handle({}, R"([{"result":[],"error":null,"id":0}])"), UniValue::type_error);
    EXPECT_THROW(handle({}, R"({"result":[],"error":null,"id":0})"), std::runtime_error);
    EXPECT_THROW(handle({}, R"([{"result":[],"error":null,"id":0},{"result":[],"error":null,"id":2}])"), std::runtime_error);
}

} // namespace
