#include "platform/Application.h"

#include "platform/EventLog.h"

namespace corvane {

TApplication::~TApplication() {
    DestroyComponents();
    if (FHandle) DeallocateHWnd(FHandle);
}

void TApplication::Initialize() {
    if (FHandle == 0) FHandle = AllocateHWnd([](uint32_t, TWParam, TLParam) -> intptr_t { return 0; });
}

void TApplication::Dispatch(const TMsg& Msg) {
    try {
        DispatchMessage(Msg);
    } catch (const std::exception& e) {
        HandleException(e);
    }
}

void TApplication::Run() {
    Initialize();
    TMsg msg;
    while (!FTerminated) {
        if (!GetMessage(msg)) break;
        if (msg.message == WM_NULL && msg.hwnd == FHandle) continue;  // a wake-up from Terminate
        Dispatch(msg);
    }
    FTerminated = true;
}

void TApplication::Terminate() {
    FTerminated = true;
    if (FHandle) PostMessage(FHandle, WM_NULL, 0, 0);
}

void TApplication::ProcessMessages() {
    TMsg msg;
    while (PeekMessage(msg, true)) {
        if (msg.message == WM_QUIT) {
            FTerminated = true;
            break;
        }
        Dispatch(msg);
    }
}

void TApplication::HandleException(const std::exception& E) {
    if (OnException)
        OnException(E);
    else
        MessageBox(E.what(), Title, MB_ICONERROR);
}

void TApplication::DestroyComponents() {
    while (!FComponents.empty()) FComponents.pop_back();
}

TApplication& Application() {
    // Never destroyed: forms may outlive static destruction order.
    static TApplication* app = new TApplication;
    return *app;
}

} // namespace corvane
