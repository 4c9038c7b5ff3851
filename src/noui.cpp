#include <noui.h>

void noui_connect()
{
}
