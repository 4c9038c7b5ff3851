#include <blockfilter.h>

#include <array>
#include <utility>

namespace {

const std::array<std::pair<BlockFilterType, std::string>, 1> FILTER_TYPE_NAMES{{
    {BlockFilterType::BASIC, "basic"},
}};

} // namespace

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : FILTER_TYPE_NAMES) {
        if (type == filter_type) return name;
    }
    return unknown;
}

bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : FILTER_TYPE_NAMES) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& ListAllFilterTypes()
{
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : FILTER_TYPE_NAMES) all.insert(entry.first);
        return all;
    }()};
    return types;
}
