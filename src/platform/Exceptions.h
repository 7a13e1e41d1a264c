#pragma once
// Root of the system's exception hierarchy. Class names are the ones the
// system's messages print ("EConvertError: ..."), so each class reports its
// own name through ClassName().
#include <cstdint>
#include <exception>
#include <string>

namespace corvane {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    virtual const char* ClassName() const noexcept { return "Exception"; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

#define CORVANE_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* ClassName() const noexcept override { return #Name; }      \
    }

CORVANE_DECLARE_EXCEPTION(EConvertError, Exception);
CORVANE_DECLARE_EXCEPTION(EArgumentError, Exception);
CORVANE_DECLARE_EXCEPTION(EListError, Exception);
CORVANE_DECLARE_EXCEPTION(EStringListError, Exception);
// Raised with "Argument out of range" by the string builder's ranged calls.
CORVANE_DECLARE_EXCEPTION(ArgumentOutOfRangeException, Exception);
CORVANE_DECLARE_EXCEPTION(EOutOfMemory, Exception);
CORVANE_DECLARE_EXCEPTION(EStreamError, Exception);
CORVANE_DECLARE_EXCEPTION(EFCreateError, EStreamError);
CORVANE_DECLARE_EXCEPTION(EFOpenError, EStreamError);
CORVANE_DECLARE_EXCEPTION(EFilerError, EStreamError);
CORVANE_DECLARE_EXCEPTION(EReadError, EFilerError);
CORVANE_DECLARE_EXCEPTION(EWriteError, EFilerError);

// A failed system call: "System Error.  Code: 5." CR LF "Access is denied."
class EOSError : public Exception {
public:
    EOSError(uint32_t code, std::string message)
        : Exception(std::move(message)), ErrorCode(code) {}
    const char* ClassName() const noexcept override { return "EOSError"; }
    uint32_t ErrorCode;
};
// Arithmetic errors, raised where the processor would trap: integer
// division by zero ("Division by zero"); floating-point division by zero
// ("Floating point division by zero"), invalid operations such as the
// logarithm or square root of a negative number ("Invalid floating point
// operation") and results beyond the double's range ("Floating point
// overflow").
CORVANE_DECLARE_EXCEPTION(EIntError, Exception);
CORVANE_DECLARE_EXCEPTION(EDivByZero, EIntError);
CORVANE_DECLARE_EXCEPTION(EMathError, Exception);
CORVANE_DECLARE_EXCEPTION(EInvalidOp, EMathError);
CORVANE_DECLARE_EXCEPTION(EZeroDivide, EMathError);
CORVANE_DECLARE_EXCEPTION(EOverflow, EMathError);
CORVANE_DECLARE_EXCEPTION(EAssertionFailed, Exception);
CORVANE_DECLARE_EXCEPTION(EInvalidCast, Exception);

// Pascal-style in/out error: 100 "Read beyond end of file", 101 "Disk full".
class EInOutError : public Exception {
public:
    EInOutError(int32_t code, std::string message)
        : Exception(std::move(message)), ErrorCode(code) {}
    const char* ClassName() const noexcept override { return "EInOutError"; }
    int32_t ErrorCode;
};

} // namespace corvane
