// The entry point of zeltar-qt.
#include <qt/zeltar.h>

int main(int argc, char* argv[])
{
    return GuiMain(argc, argv);
}
