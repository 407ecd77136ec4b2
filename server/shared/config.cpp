/*
 * Reads an INI settings file into a Config the caller already holds, and supplies the command
 * line's help text. Each line is trimmed, split at its '=', unquoted, and looked up as
 * "section.name" in a table of setters that convert and range-check the value before storing it.
 * Settings the file leaves out keep what the Config held before, so defaults must be in place
 * before the load. Problems are thrown as std::runtime_error naming the file and, for a single
 * line, its number. Rules that join two settings are checked after the last line, since keys may
 * come in any order.
 */
#include "shared/config.h"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace quillory::server {

namespace {

// Strips blanks from both ends and leaves inner ones: " a b \r" has b = 1 and e = 3, which gives
// "a b". The '\r' is in the set so that a file with Windows line ends reads the same, as
// std::getline removes just the '\n'.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    // Nothing but blanks: return early, because substr() with npos as its start would throw
    // std::out_of_range.
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Parses a decimal number that must fill the whole value and lie within min and max, both
// included. Callers pass bounds that fit the field they assign to, which is what makes their
// narrowing casts lossless.
std::int64_t toInt(const std::string &value, std::int64_t min, std::int64_t max)
{
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // from_chars skips no spaces, takes no '+', and stops at the first character that is not a
    // digit, so the end pointer has to be compared too: "30s" parses as 30 but stops before the
    // 's' and is refused. An empty value and one too large for 64 bits come back as an error code
    // and get this same message.
    if (ec != std::errc() || ptr != value.data() + value.size()) {
        throw std::runtime_error("not a whole number: " + value);
    }
    if (out < min || out > max) {
        throw std::runtime_error("out of range (" + std::to_string(min) + " to " +
                                 std::to_string(max) + "): " + value);
    }
    return out;
}

// Accepts exactly these lower-case spellings. Anything else, "True" and an empty value included,
// throws instead of counting as false, so a typing slip cannot silently switch a setting off.
bool toBool(const std::string &value)
{
    if (value == "true" || value == "yes" || value == "on" || value == "1") {
        return true;
    }
    if (value == "false" || value == "no" || value == "off" || value == "0") {
        return false;
    }
    throw std::runtime_error("not true or false: " + value);
}

// Removes one matching pair of quotes, single or double. It runs after trim(), so quotes are the
// way to keep blanks at the ends of a value: "' x '" gives " x ". There are no escapes, and quotes
// inside the pair stay as they are.
std::string unquote(const std::string &value)
{
    // The size check comes first because a lone quote is its own front and back and would
    // otherwise pass for a pair; it is kept as a one-character value. Unequal quotes at the two
    // ends are kept as well.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

} // namespace

// Settings are stored as their lines are read, so when this throws, c already holds the values
// from the lines before the bad one. A caller that catches the error should not go on with c as if
// it were untouched.
void loadConfigFile(const std::string &path, Config &c)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read config file " + path);
    }
    // The largest 32-bit int, used as the upper bound where a setter casts to int without a
    // tighter limit of its own.
    constexpr std::int64_t kMaxInt = 2'147'483'647;
    // 2^50 bytes (1 PiB). The literal has to be long long, since shifting a 32-bit int by 50 is
    // undefined.
    constexpr std::int64_t kMaxBytes = 1LL << 50;
    using Setter = std::function<void(const std::string &)>;
    // The full set of accepted keys, each with the setter that writes its field. The lambdas hold
    // references to c and must not outlive this call, which is why the table is local. toInt() and
    // toBool() throw before the assignment, so a refused value leaves its field as it was. A new
    // setting needs an entry here and a line in usageText().
    const std::map<std::string, Setter> keys = {
        {"project.id", [&](const std::string &v) { c.projectId = v; }},
        {"project.api_key", [&](const std::string &v) { c.apiKey = v; }},
        {"project.bucket", [&](const std::string &v) { c.bucket = v; }},
        {"project.region", [&](const std::string &v) { c.region = v; }},
        {"plan.paste_limit", [&](const std::string &v) { c.pasteLimit = toInt(v, 0, kMaxInt); }},
        {"plan.storage_bytes",
         [&](const std::string &v) { c.planStorage = toInt(v, 0, kMaxBytes); }},
        {"http.public_url", [&](const std::string &v) { c.publicUrl = v; }},
        {"http.body_limit_bytes",
         [&](const std::string &v) { c.bodyLimit = toInt(v, 1024, kMaxBytes); }},
        {"http.small_body_limit_bytes",
         [&](const std::string &v) { c.smallBodyLimit = toInt(v, 1024, kMaxBytes); }},
        {"http.header_limit_bytes",
         [&](const std::string &v) { c.headerLimit = toInt(v, 1024, 1 << 20); }},
        {"http.idle_timeout_seconds",
         [&](const std::string &v) { c.idleTimeoutSeconds = int(toInt(v, 1, 86400)); }},
        {"http.io_timeout_seconds",
         [&](const std::string &v) { c.ioTimeoutSeconds = int(toInt(v, 1, 86400)); }},
        {"http.request_timeout_seconds",
         [&](const std::string &v) { c.requestTimeoutSeconds = int(toInt(v, 1, 86400)); }},
        {"http.body_memory_budget_bytes",
         [&](const std::string &v) { c.bodyMemoryBudget = toInt(v, 1024, kMaxBytes); }},
        {"http.io_threads", [&](const std::string &v) { c.ioThreads = int(toInt(v, 1, 256)); }},
        {"http.worker_threads",
         [&](const std::string &v) { c.workerThreads = int(toInt(v, 0, 256)); }},
        {"listen.listen_stream", [&](const std::string &v) { c.listenStream = v; }},
        {"listen.listen_max_per_account",
         [&](const std::string &v) { c.listenMaxPerAccount = int(toInt(v, 1, kMaxInt)); }},
        {"listen.listen_max_total",
         [&](const std::string &v) { c.listenMaxTotal = int(toInt(v, 1, kMaxInt)); }},
        {"listen.listen_heartbeat_seconds",
         [&](const std::string &v) { c.listenHeartbeatSeconds = int(toInt(v, 1, 86400)); }},
        {"listen.listen_streams_per_connection",
         [&](const std::string &v) { c.listenStreamsPerConnection = int(toInt(v, 1, kMaxInt)); }},
        {"listen.listen_header_list_bytes",
         [&](const std::string &v) { c.listenHeaderListBytes = toInt(v, 1024, kMaxInt); }},
        {"listen.listen_message_bytes",
         [&](const std::string &v) { c.listenMessageBytes = toInt(v, 1024, kMaxInt); }},
        {"listen.listen_window_bytes",
         [&](const std::string &v) { c.listenWindowBytes = toInt(v, 0, kMaxInt); }},
        {"listen.listen_outbox_bytes",
         [&](const std::string &v) { c.listenOutboxBytes = toInt(v, 1024, kMaxBytes); }},
        {"listen.listen_idle_timeout_seconds",
         [&](const std::string &v) { c.listenIdleTimeoutSeconds = int(toInt(v, 1, 86400)); }},
        {"tls.cert", [&](const std::string &v) { c.tlsCert = v; }},
        {"tls.key", [&](const std::string &v) { c.tlsKey = v; }},
        {"auth.token_lifetime_seconds",
         [&](const std::string &v) { c.tokenLifetimeSeconds = int(toInt(v, 1, 86400 * 30)); }},
        {"auth.argon2_opslimit",
         [&](const std::string &v) {
             // The three names stand for libsodium's own presets; any other text is read as a
             // number, so a misspelled name is reported as "not a whole number". The range check
             // runs before the cast to unsigned, which keeps a negative value from turning into a
             // huge limit.
             c.argon2OpsLimit = v == "min"           ? crypto_pwhash_OPSLIMIT_MIN
                                : v == "interactive" ? crypto_pwhash_OPSLIMIT_INTERACTIVE
                                : v == "moderate"    ? crypto_pwhash_OPSLIMIT_MODERATE
                                                     : std::uint64_t(toInt(v, 1, 1 << 20));
         }},
        {"auth.argon2_memlimit_bytes",
         [&](const std::string &v) {
             // Same scheme as the operations limit, but the number is in bytes, from 8192 up to
             // 2^40 (1 TiB). The lower bound equals libsodium's minimum for this parameter.
             c.argon2MemLimit = v == "min"           ? crypto_pwhash_MEMLIMIT_MIN
                                : v == "interactive" ? crypto_pwhash_MEMLIMIT_INTERACTIVE
                                : v == "moderate"    ? crypto_pwhash_MEMLIMIT_MODERATE
                                                     : std::uint64_t(toInt(v, 8192, 1LL << 40));
         }},
        {"auth.email_enumeration_protection",
         [&](const std::string &v) { c.emailEnumerationProtection = toBool(v); }},
        {"auth.max_failed_signins_per_account",
         [&](const std::string &v) { c.maxFailedSigninsPerAccount = int(toInt(v, 1, kMaxInt)); }},
        {"auth.max_failed_signins_per_address",
         [&](const std::string &v) { c.maxFailedSigninsPerAddress = int(toInt(v, 1, kMaxInt)); }},
        {"auth.signin_lockout_seconds",
         [&](const std::string &v) { c.signinLockoutSeconds = int(toInt(v, 1, 86400 * 7)); }},
        {"auth.max_signups_per_address",
         [&](const std::string &v) { c.maxSignupsPerAddress = int(toInt(v, 1, kMaxInt)); }},
        {"auth.signup_window_seconds",
         [&](const std::string &v) { c.signupWindowSeconds = int(toInt(v, 1, 86400 * 7)); }},
        {"auth.max_password_checks_per_address",
         [&](const std::string &v) { c.maxPasswordChecksPerAddress = int(toInt(v, 1, kMaxInt)); }},
        {"mail.delivery",
         [&](const std::string &v) {
             // Sets the kind of delivery alone. Whether the folder or URL it needs is present
             // cannot be judged yet, as that key may stand further down; the checks after the loop
             // do it.
             if (v == "log") {
                 c.mailDelivery = MailDelivery::Log;
             } else if (v == "folder") {
                 c.mailDelivery = MailDelivery::Folder;
             } else if (v == "smtp") {
                 c.mailDelivery = MailDelivery::Smtp;
             } else {
                 throw std::runtime_error("delivery must be log, folder or smtp: " + v);
             }
         }},
        {"mail.folder", [&](const std::string &v) { c.mailFolder = v; }},
        {"mail.smtp_url", [&](const std::string &v) { c.smtpUrl = v; }},
        {"mail.smtp_user", [&](const std::string &v) { c.smtpUser = v; }},
        {"mail.smtp_password", [&](const std::string &v) { c.smtpPassword = v; }},
        {"mail.from", [&](const std::string &v) { c.mailFrom = v; }},
        {"database.durable_commits", [&](const std::string &v) { c.durableCommits = toBool(v); }},
        {"database.min_free_disk_bytes",
         [&](const std::string &v) { c.minFreeDiskBytes = toInt(v, 0, kMaxBytes); }},
        {"dev.enabled", [&](const std::string &v) { c.dev = toBool(v); }},
    };

    // The section stays in force until the next header. It starts empty, so a key above the first
    // header becomes ".name", which matches no entry and is refused.
    std::string section, line;
    // Holds full keys, not sections: a section may be opened again later in the file, but a key
    // repeated there is still caught.
    std::set<std::string> seen;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Builds the "path:line: " prefix for errors. It is a lambda so that the string is put
        // together just when a line fails.
        auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
        // Trimming comes before the comment test, so indented comments and lines of blanks are
        // skipped. Past the next check the line is known not to be empty, which front() and back()
        // below rely on.
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line.front() == '[') {
            // This also refuses a line that is just "[", whose last character is '['. The length
            // therefore is at least 2 below, and size() - 2 cannot wrap around.
            if (line.back() != ']') {
                throw std::runtime_error(where() + "section header without ']'");
            }
            // Blanks inside the brackets are dropped, so "[ http ]" means http. The name is not
            // checked here: an unknown section shows up as an unknown setting at its first key.
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them, as a password or a
        // URL might.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error(where() + "expected key = value");
        }
        // Under [plan], the line "paste_limit = 20" gives the key "plan.paste_limit" and the value
        // "20".
        std::string key = section + "." + trim(line.substr(0, eq));
        std::string value = unquote(trim(line.substr(eq + 1)));
        auto it = keys.find(key);
        // Unknown keys stop the load, so a misspelled setting is noticed instead of leaving its
        // default in force.
        if (it == keys.end()) {
            throw std::runtime_error(where() + "unknown setting " + key);
        }
        // insert() reports false in its second member when the key was already there. A repeat is
        // an error even with an equal value, so neither line silently wins.
        if (!seen.insert(key).second) {
            throw std::runtime_error(where() + key + " is set twice");
        }
        try {
            it->second(value);
        } catch (const std::exception &e) {
            throw std::runtime_error(where() + key + ": " + e.what());
        }
    }
    // These checks look at the finished Config, not at what this file contained, so a value that c
    // held before the call counts too. No single line is at fault, so the message carries the path
    // without a number.
    if (c.mailDelivery == MailDelivery::Folder && c.mailFolder.empty()) {
        throw std::runtime_error(path + ": mail.delivery = folder needs mail.folder");
    }
    if (c.mailDelivery == MailDelivery::Smtp && c.smtpUrl.empty()) {
        throw std::runtime_error(path + ": mail.delivery = smtp needs mail.smtp_url");
    }
    // Comparing the two empty() results is true when exactly one is set. Both empty passes, as
    // does both set; whether the files exist or match is not tested here.
    if (c.tlsCert.empty() != c.tlsKey.empty()) {
        throw std::runtime_error(path + ": tls.cert and tls.key go together");
    }
}

// Returns fixed text. The defaults and limits in it are typed by hand and not taken from Config or
// the setter table, so a change to either has to be repeated here.
std::string usageText()
{
    // A raw string: line breaks, quotes and indentation reach the user exactly as they stand, and
    // a C++ comment placed inside would be printed. The literal ends at the first closing
    // parenthesis directly followed by a double quote, so the help text must not contain that
    // pair.
    return R"(Usage: quillory-server --data DIR [--listen HOST:PORT] [--config FILE]
                      [--listen-stream HOST:PORT|off] [--stop-on-stdin-eof]
       quillory-server backup --data DIR --to NEW_DIR
       quillory-server --version | --help

Serves the accounts, documents, files and functions that Quillory uses, in the
path layout of the Firebase REST services, from one process.

  --data DIR            database, signing secret and stored files (created 0700)
  --listen HOST:PORT    default 127.0.0.1:8484; port 0 picks a free port. Once
                        listening it prints "quillory-server listening on
                        HOST:PORT" on standard output.
  --listen-stream HOST:PORT
                        Firestore's real-time Listen stream (gRPC), on a port of
                        its own; overrides [listen] listen_stream. Default
                        127.0.0.1:8485; port 0 picks a free port; "off" (or an
                        empty value) serves none. Once listening it prints
                        "quillory-server listen stream on HOST:PORT" on standard
                        output, after the line above.
  --config FILE         INI file with the settings below
  --stop-on-stdin-eof   exit when standard input ends (for test harnesses)

SIGTERM or SIGINT: finish the requests under way and exit with code 0.

backup copies the data folder DIR into the new folder NEW_DIR while a server may
run on it: the database through SQLite's online backup, the stored files that
it names (hard links where possible) and the signing secret. A server started
with --data NEW_DIR serves every paste of the moment the copy began.

Config file (INI; every key optional, defaults shown):

  [project]
  id = demo-quillory
  api_key = quillory-local-api-key
  bucket = demo-quillory.appspot.com
  region = us-central1              ; functions at /{id}/{region}/{name}

  [plan]
  paste_limit = 20                  ; pastes a user may keep
  storage_bytes = 100000000         ; bytes a user's pastes may take

  [http]
  public_url =                      ; base of links in mails; default the listen address
  body_limit_bytes = 50331648       ; function request bodies (48 MiB); larger get 413
  small_body_limit_bytes = 1048576  ; every other request body
  header_limit_bytes = 16384        ; larger request heads get 431
  idle_timeout_seconds = 120        ; keep-alive connections between requests
  io_timeout_seconds = 30           ; each read or write of a request under way
  request_timeout_seconds = 600     ; a request body must arrive whole within this time
                                    ; of its head (however steadily it trickles)
  body_memory_budget_bytes = 268435456 ; request bodies held in memory at once, all
                                    ; connections together; a request that would pass
                                    ; it gets 503 with Retry-After from its head
  io_threads = 1
  worker_threads = 0                ; 0: one per core, at least 2

  [listen]                          ; the Listen stream (live queries of one's pastes)
  listen_stream = 127.0.0.1:8485    ; HOST:PORT, port 0: a free one; empty or off: none.
                                    ; TLS with [tls] cert and key when they are set
  listen_max_per_account = 20       ; live listens (streams, and each further target on
                                    ; one) of one account; more get RESOURCE_EXHAUSTED
  listen_max_total = 10000          ; live listens of all accounts together
  listen_heartbeat_seconds = 30     ; an idle listen gets an empty snapshot this often
  listen_streams_per_connection = 100 ; calls open at once on one connection (advertised)
  listen_header_list_bytes = 8192   ; request headers of one call (advertised)
  listen_message_bytes = 1048576    ; one request message; larger: RESOURCE_EXHAUSTED
  listen_window_bytes = 65536       ; what a client may send one call ahead of the server
  listen_outbox_bytes = 33554432    ; answers one listen may have waiting to be sent; a
                                    ; client that stays behind by more is ended
                                    ; (UNAVAILABLE) and listens again from its token
  listen_idle_timeout_seconds = 120 ; a connection with no call open is closed

  [tls]                             ; both set: serve HTTPS only
  cert =                            ; PEM certificate chain
  key =                             ; PEM private key

  [auth]
  token_lifetime_seconds = 3600     ; ID tokens
  argon2_opslimit = interactive     ; min | interactive | moderate | a number
  argon2_memlimit_bytes = interactive
  email_enumeration_protection = true  ; sign-in failures say INVALID_LOGIN_CREDENTIALS
  max_failed_signins_per_account = 5   ; then TOO_MANY_ATTEMPTS_TRY_LATER ...
  max_failed_signins_per_address = 50
  signin_lockout_seconds = 300         ; ... for this long
  max_signups_per_address = 20         ; accounts one client address may create, then
                                       ; TOO_MANY_ATTEMPTS_TRY_LATER ...
  signup_window_seconds = 3600         ; ... for this long
  max_password_checks_per_address = 8  ; sign-ups, sign-ins and password changes of one
                                       ; client address waiting or being checked at once;
                                       ; more get TOO_MANY_ATTEMPTS_TRY_LATER. Password
                                       ; hashing takes turns among addresses, so a flood
                                       ; from one does not hold up the others

  [mail]
  delivery = log                    ; log | folder | smtp. "log" prints each message,
                                    ; its link included, to the log (standard error)
  folder =                          ; delivery = folder: one .eml file per message
  smtp_url =                        ; delivery = smtp: smtp://host:587 or smtps://host:465
  smtp_user =
  smtp_password =
  from = Quillory <noreply@localhost>

  [database]
  durable_commits = false           ; true: fsync every commit, so a power cut loses no
                                    ; acknowledged write (slower)
  min_free_disk_bytes = 67108864    ; file pastes that would leave less free on the data
                                    ; folder's disk get 507, so the database keeps room

  [dev]
  enabled = false                   ; true: GET /emulator/v1/projects/{id}/oobCodes lists
                                    ; pending mail codes, and the log may show them
)";
}

} // namespace quillory::server
