// The signer group: its one-command table, its place in the help listing and its result's help.
// Running the signer program is covered by the functional test, which starts a real one.
#include <rpc/signers.h>

#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SignerCommands, TableHoldsEnumerateSignersUnderSigner)
{
    ASSERT_EQ(SignerRPCCommands().size(), 1U);
    EXPECT_EQ(SignerRPCCommands()[0].name, "enumeratesigners");
    EXPECT_EQ(SignerRPCCommands()[0].category, "signer");

    CRPCTable table;
    AppendSignerCommands(table);
    const std::string listing{table.helpText("", JSONRPCRequest{})};
    const size_t section{listing.find("== Signer ==\n")};
    ASSERT_NE(section, std::string::npos);
    EXPECT_EQ(listing.substr(section, listing.find("\n\n", section) - section), "== Signer ==\nenumeratesigners");
}

} // namespace
