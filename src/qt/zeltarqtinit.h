// The GUI program's Init object: it owns the process's node context, so every interface it makes
// works on the same in-process node. Made first by GuiMain and destroyed last; once per process.
#ifndef ZELTAR_QT_ZELTARQTINIT_H
#define ZELTAR_QT_ZELTARQTINIT_H

#include <interfaces/init.h>

#include <memory>

namespace interfaces {
/** The arguments are not used. */
std::unique_ptr<Init> CreateGuiInit(int argc, char* argv[]);
} // namespace interfaces

#endif // ZELTAR_QT_ZELTARQTINIT_H
