// The fake node's main initialisation, which notes the thread it runs on.
#include <qt/test/fakenode.h>

#include <util/threadnames.h>

bool FakeNode::runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info)
{
    {
        const std::lock_guard lock{m_mutex};
        m_calls.emplace_back("runAppInitMain");
        m_init_thread_name = util::GetInternalThreadName();
    }
    if (on_init_main) on_init_main();
    if (tip_info) *tip_info = tips;
    return init_result;
}
