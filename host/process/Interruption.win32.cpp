// The Windows half of the interruption: the console's handler runs on a
// thread of its own and acts there. The console's close ends the process
// once its handler returns: the handler then waits a while for mphost to
// write its results and exit.
#include <windows.h>

#include "Interruption.h"

namespace mphost::interruption {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        interrupted("Ctrl+C", 130);
        return TRUE;
    case CTRL_BREAK_EVENT:
        interrupted("Ctrl+Break", 130);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupted("the console's close", 143);
        Sleep(4000);  // the system allows five seconds
        return TRUE;
    default:
        return FALSE;
    }
}

BOOL WINAPI leftToParent(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

void arm()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void leaveToParent()
{
    SetConsoleCtrlHandler(leftToParent, TRUE);
}

void endChild(intptr_t child)
{
    TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

void awaitChild(intptr_t child)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(child), 3000);
}

void endNow(int exitCode)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
    ExitProcess(static_cast<UINT>(exitCode));
}

}  // namespace mphost::interruption
