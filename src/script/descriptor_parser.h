// Reader of script expressions inside a descriptor: the descriptor functions, where each may
// stand, their limits and the tr() tree. Internal to the descriptor module (ParseDescriptor in
// descriptor.h is the entry point; inference and tests use it). Pure; any thread.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_PARSER_H
#define ZELTAR_SCRIPT_DESCRIPTOR_PARSER_H

#include <script/descriptor_impl.h>
#include <script/descriptor_key_parser.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/**
 * The leading script expression of sp in ctx, one descriptor per multipath alternative; sp then
 * starts after it. Empty on failure; error is set except when text is left inside sh() or wsh().
 */
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error);

#endif // ZELTAR_SCRIPT_DESCRIPTOR_PARSER_H
