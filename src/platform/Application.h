#pragma once
// The platform application of a program without a desktop: the main
// thread's message loop with the application's window, the components it
// owns (its forms), and the handler of exceptions that reach the loop.
// One object per program (Application()); its loop belongs to the thread
// that called Initialize; Terminate and the window may be used from any
// thread.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Messages.h"
#include "platform/SysUtils.h"

namespace corvane {

class TApplication : public TObject {
public:
    TApplication() = default;
    ~TApplication() override;
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Makes the application's window on the calling thread.
    void Initialize();
    // Makes a T owned by the application; Reference points at it.
    template <class T>
    void CreateForm(T*& Reference) {
        auto p = std::make_unique<T>();
        Reference = p.get();
        FComponents.push_back(std::move(p));
    }
    // Takes and dispatches messages until WM_QUIT or Terminate. An exception
    // of a window procedure goes to HandleException and the loop goes on.
    void Run();
    // Asks the loop to end (it may be called from any thread).
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Dispatches what waits in the queue, without waiting.
    void ProcessMessages();
    // OnException when assigned, else a message box with the message.
    void HandleException(const std::exception& E);
    // Frees the owned components, newest first.
    void DestroyComponents();

    THWnd Handle() const { return FHandle; }
    std::string Title;
    std::function<void(const std::exception&)> OnException;

private:
    void Dispatch(const TMsg& Msg);
    THWnd FHandle = 0;
    std::atomic<bool> FTerminated{false};
    std::vector<std::unique_ptr<TObject>> FComponents;
};

// The program's platform application.
TApplication& Application();

} // namespace corvane
