#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quillory {

// The sign-in session kept across runs: the refresh token of a verified sign-in and its user, in
// the protected store beside the key source. A start that finds one goes on signed in; Log Out
// and a refusal by the service forget it.
class SignInSession
{
public:
    SignInSession() = delete;

    static constexpr const char *kStoreName = "session";

    enum class Outcome
    {
        // Nothing kept (or something unreadable, now forgotten): sign in as usual.
        None,
        // The service took the kept session: signed in.
        Restored,
        // The service could not be reached: signed in as kept; later calls try again.
        Unconfirmed,
        // The service refused it (password changed, account deleted or disabled): forgotten.
        Refused,
    };
    struct Restored
    {
        Outcome outcome = Outcome::None;
        // For a refusal: why, in the words the person reads.
        QString reason;
    };

    // Keeps the session of the user signed in now. `done` gets the reason when nothing was kept.
    static void keep(std::function<void(std::optional<QString> error)> done = {});
    static void forget(std::function<void()> done = {});
    static void restore(std::function<void(Restored)> done);

    // What the person reads when the service refuses a kept session with this error code.
    static QString refusalText(const std::string &code);
};

} // namespace quillory
