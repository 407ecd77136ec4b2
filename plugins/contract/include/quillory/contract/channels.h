// The channels between the application module and the plug-ins: every name that crosses them.
// The module's facades and the plug-ins both take the names from here and from nowhere else, so a
// method renamed or removed on one side fails to compile on the other instead of answering
// "not-implemented" at run time.
//
// Rules of every channel (the messenger's own rules are in quillory/engine/messenger.h):
// - A call is a method name and a JSON object of arguments; the answer is one JSON value or one
//   error (code and message, see result.h). It always comes on a later turn of the event loop,
//   also when the facade answers for a missing plug-in itself.
// - A plug-in answers an unknown method with kNotImplemented and arguments of the wrong shape with
//   kBadArguments; a facade never sends either on purpose.
// - Keys are written in the protocols' own spelling (camelCase). A new method adds its name, its
//   argument keys and its answer keys below, in its channel's namespace, with a line on what it
//   answers; then the plug-in handles it and the facade calls it.
// - A new channel is a namespace of its own with kChannel = "plugins.quillory/<name>".
#pragma once

#include <string_view>

namespace quillory::contract {

// Error codes any channel may answer with.
inline constexpr char kNotImplemented[] = "not-implemented";
inline constexpr char kBadArguments[] = "bad-arguments";

// The system clipboard.
namespace clipboard {
inline constexpr char kChannel[] = "plugins.quillory/clipboard";
// -> the clipboard's plain text, or null when it holds none
inline constexpr char kGetText[] = "getText";
// {text} -> null
inline constexpr char kSetText[] = "setText";
// {paths, image?} -> null; the files go on the clipboard as files, so file managers paste them.
// `image`, one of the paths, goes on it as an image (image/png) as well: a PNG file as it stands,
// other image formats converted; a file that is no readable image goes on as a file only.
inline constexpr char kSetFiles[] = "setFiles";
// -> {text, image, imageType, secret, files}: the plain text or null; when there is no text, an
// image in Base64, else null: the clipboard's own PNG or JPEG bytes when it offers them (imageType
// "image/png" or "image/jpeg"), any other image converted to PNG; secret is true when a password
// manager marked the content as not to be kept or sent (its text and image are then still given,
// for the module to refuse); files is true when it holds files (a file manager's copy, whose
// text, if any, is their paths)
inline constexpr char kRead[] = "read";
inline constexpr char kText[] = "text";
inline constexpr char kPaths[] = "paths";
inline constexpr char kImage[] = "image";
inline constexpr char kImageType[] = "imageType";
inline constexpr char kSecret[] = "secret";
inline constexpr char kFiles[] = "files";
// {value: bool} -> bool: reports every change of the clipboard's content (true) or stops (false);
// answers whether changes can be seen in this session while the program is not in front (false:
// only while it has the focus, as on a Wayland desktop without the data-control protocol)
inline constexpr char kWatch[] = "watch";
inline constexpr char kValue[] = "value";
// The module publishes this channel; the plug-in calls kChanged (no arguments) on it each time
// another program, or this one, puts something new on the clipboard. The module reads it then.
inline constexpr char kEventsChannel[] = "plugins.quillory/clipboard/events";
inline constexpr char kChanged[] = "changed";
// There is no system clipboard in this session.
inline constexpr char kUnavailable[] = "clipboard-unavailable";
// Answered by the module's facade when no plug-in can be asked.
inline constexpr char kNotInstalled[] = "clipboard-not-installed";
} // namespace clipboard

// Web addresses in the user's browser.
namespace url_launcher {
inline constexpr char kChannel[] = "plugins.quillory/url_launcher";
// {url} -> bool: well formed, of a kind a browser opens, and the desktop has a way to open it
inline constexpr char kCanLaunch[] = "canLaunch";
// {url} -> bool: the desktop accepted the address
inline constexpr char kLaunch[] = "launch";
inline constexpr char kUrl[] = "url";
} // namespace url_launcher

// Desktop notifications.
namespace notifications {
inline constexpr char kChannel[] = "plugins.quillory/notifications";
// {title, body?} -> the notification's id as the desktop's notification service gave it
inline constexpr char kShow[] = "show";
inline constexpr char kTitle[] = "title";
inline constexpr char kBody[] = "body";
// No notification service answers in this session.
inline constexpr char kUnavailable[] = "notifications-unavailable";
} // namespace notifications

// Keyboard shortcuts that work while another program has the focus. Keys are written as
// "Ctrl+Alt+Shift+V" (modifiers Ctrl, Alt, Shift, Meta, then one key).
namespace global_shortcuts {
inline constexpr char kChannel[] = "plugins.quillory/global_shortcuts";
// -> bool: this session has a way to take shortcuts from the whole desktop
inline constexpr char kIsSupported[] = "isSupported";
// {id, keys, description?} -> null, or where the desktop portal binds the keys, its own words
// for the keys it bound (the person may choose others there); the same id again replaces its
// shortcut, and a replacement that fails leaves the shortcut on its earlier keys. `description`
// says what the shortcut does, for the desktop to show.
inline constexpr char kRegister[] = "register";
// {id} -> null
inline constexpr char kUnregister[] = "unregister";
inline constexpr char kId[] = "id";
inline constexpr char kKeys[] = "keys";
inline constexpr char kDescription[] = "description";
// Another program holds the shortcut (or, through the desktop portal, the desktop did not bind it).
inline constexpr char kTaken[] = "shortcut-taken";
// This session has no way to take global shortcuts.
inline constexpr char kUnsupported[] = "shortcuts-unsupported";
// The module publishes this channel; the plug-in calls kPressed {id} on it for every press.
inline constexpr char kEventsChannel[] = "plugins.quillory/global_shortcuts/events";
inline constexpr char kPressed[] = "pressed";
} // namespace global_shortcuts

// The icon in the desktop's system tray and its menu.
namespace tray {
inline constexpr char kChannel[] = "plugins.quillory/tray";
// {tooltip, items: [{id, label}]} -> bool: the desktop has a tray to show the icon in; the same
// call again replaces the menu
inline constexpr char kShow[] = "show";
// -> null
inline constexpr char kHide[] = "hide";
// {title, body?} -> null: a message from the icon, for desktops without a notification service
inline constexpr char kShowMessage[] = "showMessage";
inline constexpr char kTooltip[] = "tooltip";
inline constexpr char kItems[] = "items";
inline constexpr char kId[] = "id";
inline constexpr char kLabel[] = "label";
inline constexpr char kTitle[] = "title";
inline constexpr char kBody[] = "body";
// No icon is shown that a message could come from.
inline constexpr char kUnavailable[] = "tray-unavailable";
// The module publishes this channel; the plug-in calls kActivated {id} on it for every menu item
// chosen.
inline constexpr char kEventsChannel[] = "plugins.quillory/tray/events";
inline constexpr char kActivated[] = "activated";
// {available}: the desktop's tray came or went (the icon shows again by itself when it comes)
inline constexpr char kAvailabilityChanged[] = "availabilityChanged";
inline constexpr char kAvailable[] = "available";
} // namespace tray

// The program's main window, as the host keeps it.
namespace main_window {
inline constexpr char kChannel[] = "plugins.quillory/main_window";
// {value} -> null: true, closing the window hides it and the program keeps running; false,
// closing it ends the program
inline constexpr char kSetCloseHides[] = "setCloseHides";
// {ifHidden?} -> null: shows the window (again), in front; with ifHidden true, only a hidden
// window (one already shown is left where it is)
inline constexpr char kShow[] = "show";
inline constexpr char kIfHidden[] = "ifHidden";
// -> bool: the program starts when the person logs in to the desktop
inline constexpr char kStartAtLogin[] = "startAtLogin";
// {value} -> null: starts the program (with --hidden) at login, or no longer
inline constexpr char kSetStartAtLogin[] = "setStartAtLogin";
// -> null: ends the program
inline constexpr char kQuit[] = "quit";
inline constexpr char kValue[] = "value";
} // namespace main_window

// The cloud project's default app, which the three services below need first.
namespace firebase_core {
inline constexpr char kChannel[] = "plugins.quillory/firebase_core";
// {the option keys below} -> {currentUser}
inline constexpr char kInitializeApp[] = "initializeApp";
// initializeApp's argument keys: the cloud project's options; a missing key reads as empty.
inline constexpr char kApiKey[] = "apiKey";
inline constexpr char kAppId[] = "appId";
inline constexpr char kMessagingSenderId[] = "messagingSenderId";
inline constexpr char kProjectId[] = "projectId";
inline constexpr char kAuthDomain[] = "authDomain";
inline constexpr char kDatabaseUrl[] = "databaseURL";
inline constexpr char kStorageBucket[] = "storageBucket";
inline constexpr char kServiceOrigin[] = "serviceOrigin";
inline constexpr char kAuthEmulatorHost[] = "authEmulatorHost";
inline constexpr char kFirestoreEmulatorHost[] = "firestoreEmulatorHost";
inline constexpr char kStorageEmulatorHost[] = "storageEmulatorHost";
// Where the Listen stream is served: "http://HOST:PORT" (plain, loopback hosts only) or
// "https://HOST:PORT". Empty: the Firestore emulator's host when one is set, else Google's
// Firestore host.
inline constexpr char kListenOrigin[] = "listenOrigin";
inline constexpr char kCurrentUser[] = "currentUser";
inline constexpr char kDuplicateApp[] = "duplicate-app";
inline constexpr char kInvalidArgument[] = "invalid-argument";
// A service used before initializeApp.
inline constexpr char kNoApp[] = "no-app";
inline constexpr char kNoAppMessage[] =
    "No Firebase App '[DEFAULT]' has been created - call initializeApp() first.";
} // namespace firebase_core

// Authentication. Every answer carries {user}: the user as the plug-in now sees it, or null.
namespace firebase_auth {
inline constexpr char kChannel[] = "plugins.quillory/firebase_auth";
inline constexpr char kCurrentUserMethod[] = "currentUser";
inline constexpr char kSignInWithEmailAndPassword[] = "signInWithEmailAndPassword";
inline constexpr char kCreateUserWithEmailAndPassword[] = "createUserWithEmailAndPassword";
inline constexpr char kSendEmailVerification[] = "sendEmailVerification";
inline constexpr char kSendPasswordResetEmail[] = "sendPasswordResetEmail";
inline constexpr char kSignOut[] = "signOut";
inline constexpr char kReload[] = "reload";
// {forceRefresh} -> {token, user}
inline constexpr char kGetIdToken[] = "getIdToken";
// {refreshToken, uid, email} -> {user}: resumes a session kept from an earlier run. A refusal of
// the token ends it (one of the codes below); a network failure keeps it for later calls.
inline constexpr char kRestoreSession[] = "restoreSession";
// -> {refreshToken}: the current session's refresh token, null without one. For the protected
// store only; never shown or logged.
inline constexpr char kSessionToken[] = "sessionToken";
inline constexpr char kRefreshToken[] = "refreshToken";
inline constexpr char kEmail[] = "email";
inline constexpr char kPassword[] = "password";
inline constexpr char kForceRefresh[] = "forceRefresh";
inline constexpr char kUser[] = "user";
inline constexpr char kToken[] = "token";
// The user object: {uid, email, emailVerified}.
inline constexpr char kUid[] = "uid";
inline constexpr char kEmailVerified[] = "emailVerified";
// A call that needs a user while nobody is signed in.
inline constexpr char kNoCurrentUser[] = "no-current-user";
// These end the session, as in the SDKs: the plug-in forgets the user, who must sign in again.
inline bool endsSession(std::string_view code)
{
    return code == "user-token-expired" || code == "user-disabled" || code == "user-not-found" ||
           code == "invalid-user-token";
}
} // namespace firebase_auth

// Cloud Firestore. Documents cross as {id, exists, fields}, fields as plain JSON.
namespace cloud_firestore {
inline constexpr char kChannel[] = "plugins.quillory/cloud_firestore";
inline constexpr char kClearPersistence[] = "clearPersistence";
// {path} -> document
inline constexpr char kGetDocument[] = "getDocument";
// {path, fields} -> null
inline constexpr char kSetDocument[] = "setDocument";
// {path, field, value} -> null
inline constexpr char kUpdateField[] = "updateField";
// {collectionPath, orderBy, descending, limit} -> {documents}
inline constexpr char kQueryOrderedLimited[] = "queryOrderedLimited";
inline constexpr char kPath[] = "path";
inline constexpr char kFields[] = "fields";
inline constexpr char kField[] = "field";
inline constexpr char kValue[] = "value";
inline constexpr char kCollectionPath[] = "collectionPath";
inline constexpr char kOrderBy[] = "orderBy";
inline constexpr char kDescending[] = "descending";
inline constexpr char kLimit[] = "limit";
inline constexpr char kDocuments[] = "documents";
inline constexpr char kId[] = "id";
inline constexpr char kExists[] = "exists";
// {collectionPath?, orderBy?, descending?, limit?, documentPath?} -> null: holds one live listen
// (Firestore's Listen stream; a second call replaces the first) of that query, of that one
// document, or of both on the same stream; at least one of them. The plug-in takes fresh ID
// tokens from the signed-in user itself, reconnects by itself with backoff and jitter (about 1 s
// up to 60 s) and resumes where it was, so a change is reported once; what left a query while
// the stream was away is dropped when the service says so (a reset or a count that differs).
// It ends by itself when the user signs out or the session is refused.
inline constexpr char kListen[] = "listen";
inline constexpr char kDocumentPath[] = "documentPath";
// -> null: ends the live listen, if any
inline constexpr char kStopListen[] = "stopListen";
// The module publishes this channel. The plug-in calls on it:
// - kListenChanged {documents}: the query's result, each time it has changed (the first time
//   once the listen is current);
// - kListenDocument {document}: the document's {id, exists, fields}, each time it has changed
//   (the first time once the listen is current; exists false while there is none); or
//   {code, message} without a document: the service refused the document beside the query,
//   which goes on without it;
// - kListenState {state, code?, message?, retryInMs?, query}: query says whether the listen holds
//   a query (so a late report of an earlier listen can be told apart); state "live" (current with
//   the service),
//   "retrying" (lost; the next attempt in retryInMs) or "ended" (it will not come back by itself:
//   code names why, e.g. no-current-user, permission-denied, or the auth code that ended the
//   session).
inline constexpr char kEventsChannel[] = "plugins.quillory/cloud_firestore/events";
inline constexpr char kListenChanged[] = "listenChanged";
inline constexpr char kListenState[] = "listenState";
inline constexpr char kListenDocument[] = "listenDocument";
inline constexpr char kDocument[] = "document";
inline constexpr char kQuery[] = "query";
inline constexpr char kState[] = "state";
inline constexpr char kCode[] = "code";
inline constexpr char kMessage[] = "message";
inline constexpr char kRetryInMs[] = "retryInMs";
inline constexpr char kLive[] = "live";
inline constexpr char kRetrying[] = "retrying";
inline constexpr char kEnded[] = "ended";
} // namespace cloud_firestore

// Cloud Storage.
namespace firebase_storage {
inline constexpr char kChannel[] = "plugins.quillory/firebase_storage";
// {path, file, fileKey?, encrypted?} -> null; the object at `path` lands in the local `file`,
// whole or not at all. `encrypted` true: the paste was sealed, and its object is opened as a
// container with `fileKey` (the key as standard Base64) while it streams; one that does not open
// answers kDamaged. Otherwise the object is a clear file and lands as it is.
inline constexpr char kDownloadToFile[] = "downloadToFile";
inline constexpr char kFileKey[] = "fileKey";
inline constexpr char kEncrypted[] = "encrypted";
inline constexpr char kDamaged[] = "data-damaged";
// {file} -> bool: a download into `file` was running and stops; it answers kCancelled, and
// leaves no file behind
inline constexpr char kCancelDownload[] = "cancelDownload";
inline constexpr char kPath[] = "path";
inline constexpr char kFile[] = "file";
// The answer of a download that was cancelled.
inline constexpr char kCancelled[] = "canceled";
// The module publishes this channel; the plug-in calls kProgress {file, received, total} on it as
// the bytes of a download arrive (total: the object's length, -1 when the answer did not say).
inline constexpr char kEventsChannel[] = "plugins.quillory/firebase_storage/events";
inline constexpr char kProgress[] = "progress";
inline constexpr char kReceived[] = "received";
inline constexpr char kTotal[] = "total";
} // namespace firebase_storage

} // namespace quillory::contract
