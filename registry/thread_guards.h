// What keeps a call whole whatever happens to its thread.
//
// Cancellation: every entry point that may wait or transfer runs with the calling thread's
// cancellation disabled (pthread_setcancelstate), and restores the caller's state on
// return: a pthread_cancel that arrives meanwhile takes effect at the caller's next
// cancellation point after the call, never inside it, where it would leave a turn on an
// instrument taken, a reply unread or libusb's event handling held.
//
// Signals: a signal handler that ends the thread (pthread_exit, longjmp) cannot be
// disabled like that. libusb's event handling is not safe against it (its locks would stay
// taken and every instrument of the family wait on them for good), so the calling thread's
// asynchronous signals are held back for each libusb call and delivered as it returns.
// Between libusb calls (a pause, a wait for a turn) they arrive as ever; a thread ended
// there is unwound: its turn is given up (FairMutex) and the exchange it left is drained
// by the next one (exchange.cpp).
#pragma once

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace kavri {

class CancellationOff {
public:
#ifndef _WIN32
    CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callers_state_); }
    ~CancellationOff() noexcept(false) { pthread_setcancelstate(callers_state_, nullptr); }
#else
    CancellationOff() = default;
#endif
    CancellationOff(const CancellationOff&) = delete;
    CancellationOff& operator=(const CancellationOff&) = delete;

private:
#ifndef _WIN32
    int callers_state_ = PTHREAD_CANCEL_ENABLE;
#endif
};

// Holds back the calling thread's asynchronous signals for its lifetime (not those a
// fault raises: holding those back would make the fault kill the process unhandled).
class SignalsHeld {
public:
#ifndef _WIN32
    SignalsHeld() { pthread_sigmask(SIG_BLOCK, &held(), &callers_mask_); }
    // A signal held back is delivered here; a handler that ends the thread unwinds it
    // from here, which a destructor that cannot throw (the default) would not let pass.
    // (glibc declares pthread_sigmask as throwing nothing, which leaves no way through its
    // call for the unwinding: the call goes through a pointer that says nothing of it.)
    ~SignalsHeld() noexcept(false) { restore_mask(SIG_SETMASK, &callers_mask_, nullptr); }
#else
    SignalsHeld() = default;
#endif
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
#ifndef _WIN32
    static const sigset_t& held() {
        static const sigset_t set = [] {
            sigset_t s;
            sigfillset(&s);
            for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
                sigdelset(&s, fault);
            return s;
        }();
        return set;
    }
    using SigMask = int (*)(int, const sigset_t*, sigset_t*);
    static inline SigMask volatile restore_mask = pthread_sigmask;
    sigset_t callers_mask_;
#endif
};

}  // namespace kavri
