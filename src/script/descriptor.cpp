#include <script/descriptor.h>

#include <crypto/sha256.h>

uint256 DescriptorID(const Descriptor& desc)
{
    const std::string text = desc.ToString(/*compat=*/true);
    uint256 id;
    CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.begin());
    return id;
}
