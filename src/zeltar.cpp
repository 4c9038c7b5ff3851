// zeltar: starts the system's other programs by command word, in its own place.
#include <common/system.h>
#include <wrapper/command_line.h>

int main(int argc, char* argv[])
{
    SetupProcessEnvironment();
    return RunWrapper(argc, argv);
}
