/*
 * Puts the warning, the user's message and exit status 1 in place before it asks for shutdown, so
 * whatever the request sets off already finds them.
 */
#include <node/abort.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <util/fs.h>

namespace node {

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message,
               Warnings* warnings)
{
    if (warnings) warnings->Raise(WarningCode::FATAL_ERROR, message);
    const std::string log_name{fs::PathToUtf8String(GetLogger().m_file_path.filename())};
    ReportInitError(tinyformat::FormatBilingual("A fatal internal error occurred, see %s for details: %s", log_name, message));
    exit_status.store(1);
    // An empty function is skipped without an error line.
    if (shutdown_request && !shutdown_request()) LogError("Failed to send shutdown signal\n");
}

} // namespace node
