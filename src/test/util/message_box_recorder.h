// Records every message box raised on g_node_ui_interface while it lives, answering each with
// a fixed value. Handlers run on the raising thread; read the record once that thread is done.
#ifndef ZELTAR_TEST_UTIL_MESSAGE_BOX_RECORDER_H
#define ZELTAR_TEST_UTIL_MESSAGE_BOX_RECORDER_H

#include <kyxsignals.h>
#include <node/interface_ui.h>
#include <util/translation.h>

#include <vector>

class MessageBoxRecorder
{
public:
    struct Box {
        bilingual_str message;
        unsigned int style;
    };

    explicit MessageBoxRecorder(bool answer = false)
        : m_connection{g_node_ui_interface.ConnectThreadSafeMessageBox([this, answer](const bilingual_str& message, unsigned int style) {
              m_boxes.push_back({message, style});
              return answer;
          })}
    {
    }

    const std::vector<Box>& boxes() const { return m_boxes; }

private:
    std::vector<Box> m_boxes;
    kyxsignals::scoped_connection m_connection;
};

#endif // ZELTAR_TEST_UTIL_MESSAGE_BOX_RECORDER_H
