// Failures are values: every operation of the storage client returns its result together with a
// failure, and the text of a failure is exactly what the user is shown, with whatever came from
// outside made printable (objstore/printable.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "objstore/headers.h"
#include "objstore/printable.h"

namespace objstore {

// A failed request as the service described it, or a failure the client makes itself in the same
// shape (size limits, invalid arguments). Its printed text follows serviceErrorText().
struct ServiceError {
    std::string code;
    std::string message;
    std::string bucketName;
    std::string key;
    std::string requestId;
    std::string hostId;
    std::string region;
    int statusCode = 0;
    Headers headers;
    // The code and message are the client's own words, which may quote what the user typed, and
    // print as they are; a service's are printed through printable().
    bool madeByClient = false;
};

// The text a ServiceError prints: its message, else the fixed text for its code, else
// "Error response code <code>.". Defined with the message table in errors.cpp.
std::string serviceErrorText(const ServiceError& error);

// How the HTTP layer classifies a failure of its own, for the retry decision.
enum class TransportFault {
    none,       // not a transport failure (plain text, file layer, preparation)
    retryable,  // the network let us down: worth another attempt
    connectionClosed,  // the connection ended before a complete answer: retried, with a text of its own
    final,      // the deadline, a refused redirect, an unreadable body: never retried
};

class Failure {
public:
    // A failure that carries only its text: name tests, endpoint syntax, file layer, the XML reader.
    static Failure plain(FailureText text) { return Failure(std::move(text), TransportFault::none); }
    // A failure of the HTTP layer; `text` is already in the "Put <url>: <cause>" form.
    static Failure transport(FailureText text, TransportFault fault) { return Failure(std::move(text), fault); }
    static Failure service(ServiceError error) { return Failure(std::move(error)); }

    // The line the user is shown: the tool's words as they are, what came from outside printable.
    std::string text() const;
    // The same text in its pieces, for a failure that quotes this one as its cause, so that what
    // came from outside stays marked until it is printed.
    FailureText pieces() const;
    bool isServiceError() const { return std::holds_alternative<ServiceError>(content_); }
    // Only meaningful when isServiceError().
    const ServiceError& serviceError() const { return std::get<ServiceError>(content_); }
    TransportFault transportFault() const { return fault_; }

private:
    Failure(FailureText text, TransportFault fault) : content_(std::move(text)), fault_(fault) {}
    explicit Failure(ServiceError error) : content_(std::move(error)) {}

    std::variant<FailureText, ServiceError> content_;
    TransportFault fault_ = TransportFault::none;
};

// The ServiceError view of any failure: the error itself, or an empty record (empty code) for a
// plain or transport failure, so that code-based rules never apply to those.
ServiceError toServiceError(const Failure& failure);

// A value or the failure that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : content_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure failure) : content_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(content_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(content_); }
    const T& value() const { return std::get<T>(content_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Failure& failure() const { return std::get<Failure>(content_); }

private:
    std::variant<T, Failure> content_;
};

// The outcome of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

}  // namespace objstore
