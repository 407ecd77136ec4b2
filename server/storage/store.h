// The users' data: settings documents, pastes and their file objects, and the plan that bounds
// them. Every change that touches quotas runs inside one write transaction, so concurrent calls
// of one user can never together pass the plan. Writes check in that transaction that the account
// still exists (AccountGone otherwise), so a deletion leaves nothing behind.
#pragma once

#include "storage/database.h"
#include "storage/objects.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillory::server {

struct Plan
{
    std::int64_t pasteLimit = 20;
    std::int64_t storageBytes = 100'000'000;
};

struct Usage
{
    std::int64_t pastes = 0;
    std::int64_t bytes = 0;
};

struct PasteRecord
{
    std::string id;
    std::string type; // "text" or "file"
    std::string textContent;
    double expireDate = 0;
    std::int64_t postDate = 0;
    std::int64_t storageUsed = 0;
    std::optional<std::string> objectPath;
    std::optional<std::string> contentType;
    // The real name of an encrypted file paste, sealed on the device; kept as it came.
    std::optional<std::string> encryptedName;
    // The device that sent it, when its program said so (older pastes have neither).
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceName;
    std::int64_t createMicros = 0;
};

// The sending device of a new paste as its program names it; either may be absent.
struct SendingDevice
{
    std::optional<std::string> id;
    std::optional<std::string> name;
};

struct UserDoc
{
    nlohmann::json fields = nlohmann::json::object(); // Firestore typed values by field name
    std::int64_t createMicros = 0;
    std::int64_t updateMicros = 0;
};

enum class PasteOrder
{
    PostDate,
    ExpireDate,
    Name
};

// The numeric value of a Firestore integerValue or doubleValue; nullopt for anything else.
std::optional<double> typedNumber(const nlohmann::json &value);

class Store
{
public:
    Store(Database &db, ObjectStore &objects, Plan plan);

    const Plan &plan() const { return plan_; }

    // Called with the user's id after every commit that changed the user's pastes or settings
    // document (and by the
    // accounts after a password change or deletion): the live listens' cue.
    void setOnChange(std::function<void(const std::string &uid)> onChange)
    {
        onChange_ = std::move(onChange);
    }
    void announce(const std::string &uid) const
    {
        if (onChange_) {
            onChange_(uid);
        }
    }

    enum class Refusal
    {
        None,
        PasteLimit,
        Storage,
        LargerThanPlan
    };
    struct AddOutcome
    {
        Refusal refusal = Refusal::None;
        std::string pasteId;
        std::int64_t size = 0;
        Usage before; // the usage that led to a refusal
        std::vector<std::string> evicted;
    };
    AddOutcome addText(const std::string &uid, const std::string &text, double expireDate,
                       const SendingDevice &device = {});
    AddOutcome addFile(const std::string &uid, const std::string &fileName,
                       const std::optional<std::string> &contentType, std::string_view bytes,
                       double expireDate, const std::optional<std::string> &encryptedName = {},
                       const SendingDevice &device = {});
    // The same for content produced piece by piece (decoded as it is written), `size` bytes.
    AddOutcome addFile(const std::string &uid, const std::string &fileName,
                       const std::optional<std::string> &contentType, std::uint64_t size,
                       const ObjectStore::Producer &produce, double expireDate,
                       const std::optional<std::string> &encryptedName = {},
                       const SendingDevice &device = {});
    // The same for content already written to a temporary object (an upload received piece by
    // piece).
    AddOutcome addFile(const std::string &uid, const std::string &fileName,
                       const std::optional<std::string> &contentType,
                       std::unique_ptr<ObjectStore::Pending> pending, double expireDate,
                       const std::optional<std::string> &encryptedName = {},
                       const SendingDevice &device = {});
    // false when the user has no paste with this id.
    bool removePaste(const std::string &uid, const std::string &pasteId);
    std::int64_t removeAllPastes(const std::string &uid);
    // Inside the caller's write transaction: deletes the user's pastes and returns the objects
    // to remove once it has committed (removeObjects); count receives the pastes deleted.
    std::vector<std::string> removePastesIn(Connection &c, const std::string &uid,
                                            std::int64_t *count);
    void removeObjects(const std::vector<std::string> &objectPaths);
    // Everything the user has: pastes, objects and the settings document, and what `alsoDo`
    // deletes (the account), in one transaction (account deletion).
    void removeUser(const std::string &uid, const std::function<void(Connection &)> &alsoDo);

    Usage usage(const std::string &uid);
    std::optional<PasteRecord> paste(const std::string &uid, const std::string &pasteId);
    std::optional<PasteRecord> pasteByObject(const std::string &uid, const std::string &objectPath);
    std::vector<PasteRecord> pastes(const std::string &uid, PasteOrder order, bool descending,
                                    std::int64_t limit, std::int64_t offset);

    // The ids alone of pastes(uid, PostDate, descending, limit, 0), and whether one paste is
    // there: what a live listen reads on each change before it loads only what is new.
    std::vector<std::string> newestPasteIds(const std::string &uid, std::int64_t limit);
    bool hasPaste(const std::string &uid, const std::string &pasteId);

    std::optional<UserDoc> userDoc(const std::string &uid);
    // Runs `change` on the current document (nullopt: none) inside the write transaction and
    // stores the fields it returns; it may throw to refuse, which changes nothing. The server's
    // own "storageUsed" wins over whatever the change put there.
    UserDoc
    writeUserDoc(const std::string &uid,
                 const std::function<nlohmann::json(const std::optional<UserDoc> &)> &change);

    // At start, before recover(): refuses (std::runtime_error with the reason) a database and
    // object folder that were not created together, since recovery would delete every object
    // the database does not know.
    void checkBelongTogether(const std::string &dataDir);
    // At start: removes temporary uploads, objects that no paste names, and file pastes whose
    // object is missing, so that every paste is whole.
    void recover();

private:
    AddOutcome add(const std::string &uid, std::int64_t size,
                   const std::function<void(Connection &, const std::string &pasteId,
                                            std::int64_t postDate)> &insert);
    void syncStorageUsed(Connection &c, const std::string &uid, std::int64_t nowUs);
    static std::optional<UserDoc> loadUserDoc(Connection &c, const std::string &uid);

    Database &db_;
    ObjectStore &objects_;
    Plan plan_;
    std::function<void(const std::string &)> onChange_;
};

} // namespace quillory::server
