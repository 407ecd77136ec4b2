// The one result type of the module and the plug-ins, and the error that crosses a channel.
//
// Rules:
// - A failure is a code and a message. The code is what programs compare ("not-found",
//   "no-app", "weak-password", ...); the message is for a person and never holds a secret.
// - An operation that gives a value answers with Result<T>; one that gives nothing answers with
//   std::optional<Error> (empty on success). Callers look at ok() first and then at value() or
//   error(); value() on a failure throws the error, so a forgotten check cannot pass silently.
// - Richer errors (the module's FirebaseError, a function's status) derive from Error and keep
//   these two fields.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillory::contract {

struct Error
{
    std::string code;
    std::string message;
};

template <typename T, typename E = Error> class Result
{
public:
    Result(T value)
        : m_v(std::in_place_index<0>, std::move(value))
    {}
    Result(E error)
        : m_v(std::in_place_index<1>, std::move(error))
    {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T &value() const &
    {
        if (!ok())
            throw std::get<1>(m_v);
        return std::get<0>(m_v);
    }
    T &value() &
    {
        if (!ok())
            throw std::get<1>(m_v);
        return std::get<0>(m_v);
    }
    T value() &&
    {
        if (!ok())
            throw std::get<1>(m_v);
        return std::move(std::get<0>(m_v));
    }
    // Only when !ok().
    const E &error() const { return std::get<1>(m_v); }

private:
    std::variant<T, E> m_v;
};

} // namespace quillory::contract
