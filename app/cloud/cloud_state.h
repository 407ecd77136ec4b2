// The cloud store client's part of the module context (module_context.h): what the facades, the
// gateways and the classes with a static interface (Encrypt, Expire) share process-wide. The
// context holds it by a forward-declared pointer, so that the platform layer below this library
// sees none of its types; the same rules hold (the current context's, UI thread only, a new
// facility adds one member here, never a variable of its own).
#pragma once

#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "cloud/transfers.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace quillory {

struct EncryptState;

// Everything the module takes from the build. The module entry fills it from the build settings;
// tests fill their own (a local server's origin, their own key-source key).
struct ModuleSettings
{
    FirebaseOptions firebaseOptions;
    QString functionsBaseUrl;
    EncryptSettings encryptSettings;
    QString accountDeletionUrl;
    QString privacyPolicyUrl;
    QString eulaUrl;
    // The largest image the automatic sync sends by itself, in bytes.
    qint64 autoPasteImageLimit = 10 * 1024 * 1024;

    // The current module context's.
    static const ModuleSettings &current();
};

// The local file of a finished download, or why there is none.
struct DownloadOutcome
{
    QString path;
    std::optional<QString> error;
    // The person stopped it.
    bool cancelled = false;
    // An encrypted paste that cannot be copied (its name does not open under the file key of this
    // device, or names no file); `error` says which, and nothing was downloaded.
    bool locked = false;
};

struct CloudState
{
    // The current module context's, made there on first use.
    static CloudState &current();

    // The build's values; read by the launch sequence, the settings screen, the gateways.
    ModuleSettings settings;

    // The gateways' settings (FirebaseManagerSettings::defaults()).
    FirebaseManagerSettings gateway;

    // Downloads in flight by target path, for every gateway: a second request for the same local
    // copy waits for the first instead of writing the same file at the same time.
    std::map<QString, std::vector<std::function<void(const DownloadOutcome &)>>> downloads;

    // The file transfers in flight (made by the first Transfers::instance(); the gateways add
    // theirs, the screens show them).
    std::unique_ptr<Transfers> transfers;

    // The Firebase facades' state: the user as the plug-in last reported it, and a generation
    // that changes with the messenger, so that answers meant for an earlier one change nothing.
    std::optional<AuthUser> currentUser;
    unsigned firebaseGeneration = 0;
    // Told each time the signed-in user changes (sign-in, sign-out, a session the service ended);
    // set by the automatic sync, which follows the account.
    std::function<void()> userChanged;
    // Called when the service refuses the running session (the password was changed, the account
    // deleted or disabled), with the refusal's code; the root goes back to the welcome screen.
    std::function<void(const std::string &code)> sessionEnded;

    // The paste cipher's settings and key source (Encrypt's static interface reads them here).
    std::shared_ptr<EncryptState> encrypt;
    // Microseconds since the Unix epoch; empty: the system clock (Expire reads it).
    std::function<std::int64_t()> clock;
    // The network client the cloud function calls share, so that their connections are kept
    // alive from one call to the next (made by the first call; RestCloudFunctions).
    std::unique_ptr<QNetworkAccessManager> functionsClient;

    CloudState();
    ~CloudState();
};

} // namespace quillory
